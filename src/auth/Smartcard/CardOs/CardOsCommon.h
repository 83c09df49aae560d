// What both CardOS card classes send and read alike: the status map, the PIN bytes, the
// DECIPHER command, the file control information test and the envelope's header fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/SecureBuffer.h"
#include "framework/QL_string.h"

namespace vyr::zph::base {
class Context;
}

namespace vyr::zph::auth {
class IReader;
class TokenScHelper;
class TokenScIso7816;
}  // namespace vyr::zph::auth

namespace vyr::zph::auth::cardos {

constexpr uint16_t kOk = 0x9000;
// The PKCS #15 application.
constexpr uint8_t kApplicationId[12] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50,
                                        0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
// A PIN, and old and new PIN together, travel in one short command.
constexpr int kMaxPinLength = 255;
// READ BINARY offsets from 0x8000 on would set the short-file-id bit of P1.
constexpr unsigned kMaxFileSize = 0x7FFF;
// File reads go in pieces of this many bytes.
constexpr unsigned kReadPiece = 254;

inline bool succeeded(uint16_t status) { return status == kOk || (status & 0xFF00) == 0x6100; }

// The card's status word as a smartcard error code; 0 for success.
int statusCode(uint16_t status);

// One byte per character, the low byte of each UTF-16 unit.
void appendPinBytes(const QL_string& pin, base::SecureBuffer& out);
// Whether any character of the PIN does not fit one byte.
bool hasWideCharacter(const QL_string& pin);

// DECIPHER of one chunk: the short form for 128 bytes, otherwise the extended form, whose
// Lc counts the padding indicator too. False when the chunk is too long for any Lc.
bool decipherCommand(const uint8_t* chunk, unsigned chunkSize, base::SecureBuffer& apdu);

// The file control information shows a transparent file at offset: 82 01, or 82 02 then 01.
// A reply too short for the test does not show one.
bool showsTransparentFile(const base::SecureBuffer& fci, size_t offset);
// The file size in bytes 4 and 5; false when the reply does not hold them.
bool fileSizeOf(const base::SecureBuffer& fci, unsigned& size);

// The smartcard error code of a status word (0 for success), raised when raise is set.
int statusToError(TokenScHelper& helper, uint16_t status, bool raise);
// SELECT of the PKCS #15 application; raises SmartcardFileNotFound when the card refuses.
void selectApplication(TokenScIso7816& files);
// VERIFY of the PIN; the card's status word. A PIN too long for the command raises
// SmartcardInvalidPin.
uint16_t sendVerifyPin(TokenScHelper& helper, IReader* reader, const QL_string& pin);
// A new PIN is set as typed: characters that do not fit a byte would be set as others.
// Raises SmartcardInvalidParameter for such a PIN.
void checkNewPin(const QL_string& newPin);
// CHANGE REFERENCE DATA with old and new PIN; the card's status word. PINs too long together
// for the command raise SmartcardInvalidParameter.
uint16_t sendChangePin(TokenScHelper& helper, IReader* reader, const QL_string& oldPin,
                       const QL_string& newPin);
// READ BINARY of size bytes from the selected file, in pieces, appended to out; false when
// the card refuses a piece.
bool readPieces(TokenScIso7816& files, unsigned size, base::SecureBuffer& out);
// Tells the context which reader held the card that opened an envelope.
void noteReaderName(IReader* reader, base::Context* context);

// The envelope's header fields that the DECIPHER loop needs.
struct EnvelopeLayout {
  unsigned chunkSize = 0;
  unsigned chunkCount = 0;
  unsigned overhead = 0;
  unsigned payloadLength = 0;
};
EnvelopeLayout envelopeLayout(const base::SecureBuffer& envelope);

// The public operations' error translation, alike on both card generations: unwrap raises
// SmartcardDecryptionFailed around any failure, getCertificate passes the card's errors on,
// changePin passes a wrong PIN on and raises SmartcardFailure around the rest.
void unwrapGuarded(const std::function<void()>& steps);
void getCertificateGuarded(const std::function<void()>& steps);
void changePinGuarded(const std::function<void()>& steps);

uint32_t readLe32(const base::SecureBuffer& buffer, size_t offset);
void writeLe32(base::SecureBuffer& buffer, size_t offset, uint32_t value);

}  // namespace vyr::zph::auth::cardos
