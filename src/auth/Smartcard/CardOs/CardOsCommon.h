// What both CardOS card classes send and read alike: the status map, the PIN bytes, the
// DECIPHER command, the file control information test and the envelope's header fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/SecureBuffer.h"
#include "framework/QL_string.h"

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

uint32_t readLe32(const base::SecureBuffer& buffer, size_t offset);
void writeLe32(base::SecureBuffer& buffer, size_t offset, uint32_t value);

}  // namespace vyr::zph::auth::cardos
