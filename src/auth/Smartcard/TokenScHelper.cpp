#include "auth/Smartcard/TokenScHelper.h"

#include <algorithm>
#include <cstring>

#include "auth/Readers/IReader.h"
#include "base/Context.h"
#include "base/Exceptions.h"
#include "base/SystemHelpers.h"
#include "clients/Crypto_lib.h"
#include "framework/QL_trace.h"

namespace vyr::zph::auth {

using base::SecureBuffer;

namespace {

uint32_t readLe32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void writeLe32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

TokenScHelper::TokenScHelper(base::Context* context) : m_context(context) {}

TokenScHelper::~TokenScHelper() = default;

uint16_t TokenScHelper::transmit(IReader* reader, const SecureBuffer& apdu, SecureBuffer& reply) {
  if (reader == nullptr) throw ReaderNotPresent("Reader not present", ZPH_FILE, __LINE__);
  return transmit(reader, apdu.data(), static_cast<unsigned>(apdu.size()), reply);
}

uint16_t TokenScHelper::transmitStatus(IReader* reader, const SecureBuffer& apdu) {
  SecureBuffer reply;
  return transmit(reader, apdu, reply);
}

uint16_t TokenScHelper::transmitStatus(IReader* reader, const BYTE* apdu, unsigned length) {
  SecureBuffer reply;
  return transmit(reader, apdu, length, reply);
}

uint16_t TokenScHelper::transmit(IReader* reader, const BYTE* apdu, unsigned length,
                                 SecureBuffer& reply) {
  QL_trace(u"vyr::zph::auth::TokenScHelper::transmit", 0);
  if (reader == nullptr) throw ReaderNotPresent("Reader not present", ZPH_FILE, __LINE__);
  if (apdu == nullptr) throw InvalidParameter("Invalid parameter", ZPH_FILE, __LINE__);
  SecureBuffer answer;
  answer.resize(kReplyCapacity, false);
  const unsigned n = reader->transmit(apdu, length, answer.data(), kReplyCapacity);
  if (n < 2) throw ReaderProtocolError("Reader protocol error", ZPH_FILE, __LINE__);
  const uint16_t status = static_cast<uint16_t>(answer.at(n - 2) << 8 | answer.at(n - 1));
  answer.shrink(n - 2);
  reply = std::move(answer);
  return status;
}

void TokenScHelper::rsaWrap(const SecureBuffer& data, const SecureBuffer& publicKey,
                            SecureBuffer& out, int* payloadLength, unsigned* chunkSize,
                            int* chunkCount, int* overhead) {
  QL_trace(u"vyr::zph::auth::TokenScHelper::rsaWrap", 0);
  if (payloadLength == nullptr || chunkSize == nullptr || chunkCount == nullptr ||
      overhead == nullptr || data.isEmpty() || publicKey.isEmpty() || m_context == nullptr)
    throw InvalidParameter("Invalid parameter", ZPH_FILE, __LINE__);
  Crypto_lib* crypto = m_context->getCryptoLib();

  unsigned blockSize = 0;
  int pieceSize = 0;
  crypto->get_pubkey_alg_info(publicKey.data(), static_cast<unsigned>(publicKey.size()), &blockSize,
                              &pieceSize);
  if (blockSize == 0 || pieceSize <= 0 || static_cast<unsigned>(pieceSize) > blockSize)
    throw SmartcardCertInvalid("Invalid certificate", ZPH_FILE, __LINE__);
  *chunkSize = blockSize;
  *overhead = static_cast<int>(blockSize - static_cast<unsigned>(pieceSize));
  *chunkCount = 0;

  SecureBuffer payload;
  addPayloadHeader(data, payload);
  *payloadLength = static_cast<int>(payload.size());

  const size_t piece = static_cast<size_t>(pieceSize);
  for (size_t at = 0; at < payload.size(); at += piece) {
    const size_t length = std::min(piece, payload.size() - at);
    SecureBuffer chunk;
    if (!crypto->rsa_encrypt(publicKey.data(), static_cast<unsigned>(publicKey.size()),
                             payload.data() + at, static_cast<unsigned>(length), chunk) ||
        chunk.size() != blockSize)
      throw ScHelperEncryptionFailed("Data not encrypted", ZPH_FILE, __LINE__);
    out.append(chunk);
    ++*chunkCount;
  }
}

size_t TokenScHelper::checkEnvelope(const SecureBuffer& envelope) {
  QL_trace(u"vyr::zph::auth::TokenScHelper::checkEnvelope", 0);
  const uint8_t* bytes = envelope.data();
  const size_t size = envelope.size();
  if (size < kHeaderLength) throw ScHelperEnvInvalid("No token data", ZPH_FILE, __LINE__);
  if (readLe32(bytes + kVersionOffset) != kVersion)
    throw ScHelperEnvUnsupportedVersion("Unsupported version", ZPH_FILE, __LINE__);
  const uint64_t chunkSize = readLe32(bytes + kChunkSizeOffset);
  const uint64_t chunkCount = readLe32(bytes + kChunkCountOffset);
  const uint64_t payloadLength = readLe32(bytes + kPayloadLengthOffset);
  if (size < chunkSize * chunkCount + kEnvelopeExtra)
    throw ScHelperEnvSizeInvalid("Data size invalid", ZPH_FILE, __LINE__);
  if (chunkSize == 0 || chunkCount == 0 || payloadLength == 0)
    throw ScHelperEnvInvalid("Token invalidated", ZPH_FILE, __LINE__);
  // Overhead and payload length come from stored data too, and the decipher cuts the opened
  // chunks by them: they must describe exactly the chunks the envelope holds.
  const uint64_t overhead = readLe32(bytes + kOverheadOffset);
  if (overhead >= chunkSize) throw ScHelperEnvSizeInvalid("Data size invalid", ZPH_FILE, __LINE__);
  const uint64_t piece = chunkSize - overhead;
  if (chunkCount != (payloadLength + piece - 1) / piece)
    throw ScHelperEnvSizeInvalid("Data size invalid", ZPH_FILE, __LINE__);
  return size;
}

void TokenScHelper::newEnvelopeHeader(SecureBuffer& out) {
  QL_trace(u"vyr::zph::auth::TokenScHelper::newEnvelopeHeader", 0);
  out.resize(kHeaderLength, false);
  writeLe32(out.data() + kVersionOffset, kVersion);
}

void TokenScHelper::addPayloadHeader(const SecureBuffer& data, SecureBuffer& out) {
  QL_trace(u"vyr::zph::auth::TokenScHelper::addPayloadHeader", 0);
  const uint8_t* bytes = data.isEmpty() ? nullptr : data.data();
  uint8_t header[kPayloadHeaderLength];
  std::memcpy(header, kPayloadTag, 8);
  writeLe32(header + 8, base::crc32(0, bytes, static_cast<unsigned>(data.size())));
  SecureBuffer payload(header, sizeof(header));
  if (!data.isEmpty()) payload.append(data);
  out = std::move(payload);
}

bool TokenScHelper::verify_payload_header(const SecureBuffer& payload) {
  const WCHAR* name = u"vyr::zph::auth::TokenScHelper::verify_payload_header";
  QL_trace(name, 0);
  if (payload.size() <= 11) {
    QL_trace_message(name, u"payload size too small.\n");
    return false;
  }
  const uint8_t* bytes = payload.data();
  if (std::memcmp(bytes, kPayloadTag, 8) != 0) {
    QL_trace_message(name, u"ident check failed.\n");
    return false;
  }
  const uint32_t crc = base::crc32(0, bytes + kPayloadHeaderLength,
                                   static_cast<unsigned>(payload.size() - kPayloadHeaderLength));
  if (crc != readLe32(bytes + 8)) {
    QL_trace_message(name, u"crc check failed.\n");
    return false;
  }
  return true;
}

bool TokenScHelper::stripPayloadHeader(const SecureBuffer& payload, SecureBuffer& data) {
  QL_trace(u"vyr::zph::auth::TokenScHelper::stripPayloadHeader", 0);
  if (!verify_payload_header(payload)) return false;
  const size_t length = payload.size() - kPayloadHeaderLength;
  if (length == 0)
    data.clear();
  else
    data.assign(payload.data() + kPayloadHeaderLength, length);
  return true;
}

void TokenScHelper::throwSmartcardError(int code) {
  QL_trace(u"vyr::zph::auth::TokenScHelper::throwSmartcardError", 0);
  switch (code) {
    case SmartcardFailure::kCode:
      throw SmartcardFailure("Smartcard Failure", ZPH_FILE, __LINE__);
    case SmartcardInvalidPin::kCode:
      throw SmartcardInvalidPin("Invalid PIN data", ZPH_FILE, __LINE__);
    case SmartcardFileNotFound::kCode:
      throw SmartcardFileNotFound("Smartcard file not found", ZPH_FILE, __LINE__);
    case SmartcardDataInvalid::kCode:
      throw SmartcardDataInvalid("Invalid data", ZPH_FILE, __LINE__);
    case SmartcardCertExpired::kCode:
      throw SmartcardCertExpired("Certificate expired", ZPH_FILE, __LINE__);
    case SmartcardCertInvalid::kCode:
      throw SmartcardCertInvalid("Invalid Certificate", ZPH_FILE, __LINE__);
    case SmartcardCertNotFound::kCode:
      throw SmartcardCertNotFound("No certificate found", ZPH_FILE, __LINE__);
    case SmartcardPinBlocked::kCode:
      throw SmartcardPinBlocked("Smartcard PIN blocked", ZPH_FILE, __LINE__);
    case SmartcardNotCompatible::kCode:
      throw SmartcardNotCompatible("Smartcard not compatible", ZPH_FILE, __LINE__);
    case SmartcardNotInitialised::kCode:
      throw SmartcardNotInitialised("Smartcard not initialized", ZPH_FILE, __LINE__);
    case SmartcardInvalidParameter::kCode:
      throw SmartcardInvalidParameter("Invalid parameter passed to smartcard", ZPH_FILE, __LINE__);
    default:
      return;
  }
}

}  // namespace vyr::zph::auth
