// The card-independent part of the smartcard tokens: sends command APDUs through a reader and
// splits off the status word, seals data for a card into the smartcard envelope with the public key
// of the card's certificate, checks an envelope's header before a card is asked to open it, adds
// and checks the payload header by which an opened envelope proves that the right card key opened
// it, and raises the smartcard errors.
#pragma once

#include <cstdint>

#include "base/SecureBuffer.h"
#include "platform/win32.h"

namespace vyr::zph::base {
class Context;
}

namespace vyr::zph::auth {

class IReader;

class TokenScHelper {
 public:
  // Replies longer than this are cut here by the reader.
  static constexpr unsigned kReplyCapacity = 1024;

  // Smartcard envelope: little-endian 32-bit header fields at these offsets, chunks after.
  static constexpr size_t kVersionOffset = 0;
  static constexpr size_t kChunkSizeOffset = 4;
  static constexpr size_t kChunkCountOffset = 8;
  static constexpr size_t kOverheadOffset = 12;
  static constexpr size_t kPayloadLengthOffset = 16;
  static constexpr size_t kKeyReferenceOffset = 20;
  static constexpr size_t kChunksOffset = 24;
  static constexpr size_t kHeaderLength = 28;
  // The envelope holds chunk count x chunk size + this many bytes.
  static constexpr size_t kEnvelopeExtra = 27;
  static constexpr uint32_t kVersion = 1;
  // Payload: the tag, the little-endian CRC-32 of the data, the data.
  static constexpr char kPayloadTag[9] = "ZPH_AUTH";
  static constexpr size_t kPayloadHeaderLength = 12;

  // The context is not owned; its crypto-module client seals the chunks.
  explicit TokenScHelper(base::Context* context);
  TokenScHelper(const TokenScHelper&) = delete;
  TokenScHelper& operator=(const TokenScHelper&) = delete;
  virtual ~TokenScHelper();

  // Send a command APDU and answer the reply's status word (SW1 x 256 + SW2). reply becomes the
  // response data without the status word; it is left as it was when anything is raised.
  // Commands and replies carry PINs and opened keys: they are never traced.
  virtual uint16_t transmit(IReader* reader, const base::SecureBuffer& apdu,
                            base::SecureBuffer& reply);
  virtual uint16_t transmitStatus(IReader* reader, const base::SecureBuffer& apdu);
  virtual uint16_t transmitStatus(IReader* reader, const BYTE* apdu, unsigned length);
  virtual uint16_t transmit(IReader* reader, const BYTE* apdu, unsigned length,
                            base::SecureBuffer& reply);

  // Appends to out the payload (header and data) encrypted in chunks of the key's block size
  // and reports the envelope's header values. The caller hands in an empty out.
  virtual void rsaWrap(const base::SecureBuffer& data, const base::SecureBuffer& publicKey,
                       base::SecureBuffer& out, int* payloadLength, unsigned* chunkSize,
                       int* chunkCount, int* overhead);
  // The envelope's size when its header describes chunks that the envelope holds.
  virtual size_t checkEnvelope(const base::SecureBuffer& envelope);
  // 28 bytes: the version, then zeros.
  virtual void newEnvelopeHeader(base::SecureBuffer& out);
  virtual void addPayloadHeader(const base::SecureBuffer& data, base::SecureBuffer& out);
  virtual bool verify_payload_header(const base::SecureBuffer& payload);
  // data is left as it was when the header does not verify.
  virtual bool stripPayloadHeader(const base::SecureBuffer& payload, base::SecureBuffer& data);

  // Raises the exception of a smartcard error code (9500-9510); other codes return.
  void throwSmartcardError(int code);

 private:
  base::Context* m_context;
};

}  // namespace vyr::zph::auth
