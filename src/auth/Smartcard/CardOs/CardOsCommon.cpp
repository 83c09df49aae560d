#include "auth/Smartcard/CardOs/CardOsCommon.h"

#include <algorithm>
#include <string>

#include "auth/Readers/IReader.h"
#include "auth/Smartcard/TokenScHelper.h"
#include "auth/Smartcard/TokenScIso7816.h"
#include "base/Context.h"
#include "base/Exceptions.h"

namespace vyr::zph::auth::cardos {

using base::ExceptionStack;
using base::SecureBuffer;

int statusCode(uint16_t status) {
  if (succeeded(status)) return 0;
  if ((status & 0xFF00) == 0x6300 || status == 0x6700) return 9501;
  switch (status) {
    case 0x6900:
      return 9507;
    case 0x6A80:
      return 9503;
    case 0x6A83:
      return 9502;
    case 0x6A88:
      return 9506;
    default:
      return 9500;
  }
}

void appendPinBytes(const QL_string& pin, SecureBuffer& out) {
  const WCHAR* text = pin.wstr();
  const int length = pin.length();
  for (int i = 0; i < length; ++i) {
    const uint8_t low = static_cast<uint8_t>(text[i] & 0xFF);
    out.append(&low, 1);
  }
}

bool hasWideCharacter(const QL_string& pin) {
  const WCHAR* text = pin.wstr();
  const int length = pin.length();
  for (int i = 0; i < length; ++i)
    if (text[i] > 0xFF) return true;
  return false;
}

bool decipherCommand(const uint8_t* chunk, unsigned chunkSize, SecureBuffer& apdu) {
  if (chunkSize == 128) {
    const uint8_t header[] = {0x00, 0x2A, 0x80, 0x86, 0x81, 0x00};
    apdu.assign(header, sizeof(header));
    apdu.append(chunk, chunkSize);
    const uint8_t le = 0x00;
    apdu.append(&le, 1);
    return true;
  }
  if (chunkSize == 0 || chunkSize >= 0xFFFF) return false;
  const unsigned lc = chunkSize + 1;
  const uint8_t header[] = {
      0x00, 0x2A, 0x80, 0x86, 0x00, static_cast<uint8_t>(lc >> 8), static_cast<uint8_t>(lc & 0xFF),
      0x00};
  apdu.assign(header, sizeof(header));
  apdu.append(chunk, chunkSize);
  const uint8_t le[] = {0x00, 0x00};
  apdu.append(le, sizeof(le));
  return true;
}

bool showsTransparentFile(const SecureBuffer& fci, size_t offset) {
  if (fci.size() < offset + 2 || fci.at(offset) != 0x82) return false;
  if (fci.at(offset + 1) == 0x01) return true;
  return fci.at(offset + 1) == 0x02 && fci.size() > offset + 2 && fci.at(offset + 2) == 0x01;
}

bool fileSizeOf(const SecureBuffer& fci, unsigned& size) {
  if (fci.size() < 6) return false;
  size = static_cast<unsigned>(fci.at(4)) * 256 + fci.at(5);
  return true;
}

int statusToError(TokenScHelper& helper, uint16_t status, bool raise) {
  const int code = statusCode(status);
  if (raise && code != 0) helper.throwSmartcardError(code);
  return code;
}

void selectApplication(TokenScIso7816& files) {
  SecureBuffer reply;
  const uint16_t status =
      files.select(SecureBuffer(kApplicationId, sizeof(kApplicationId)), 0x04, 0x00, reply);
  if (!succeeded(status)) throw SmartcardFileNotFound("Cannot select AID", ZPH_FILE, __LINE__);
}

uint16_t sendVerifyPin(TokenScHelper& helper, IReader* reader, const QL_string& pin) {
  if (pin.length() > kMaxPinLength)
    throw SmartcardInvalidPin("Invalid PIN data", ZPH_FILE, __LINE__);
  const uint8_t header[] = {0x00, 0x20, 0x00, 0x01, static_cast<uint8_t>(pin.length())};
  SecureBuffer apdu(header, sizeof(header));
  appendPinBytes(pin, apdu);
  return helper.transmitStatus(reader, apdu);
}

void checkNewPin(const QL_string& newPin) {
  if (hasWideCharacter(newPin))
    throw SmartcardInvalidParameter("Invalid parameter passed to smartcard", ZPH_FILE, __LINE__);
}

uint16_t sendChangePin(TokenScHelper& helper, IReader* reader, const QL_string& oldPin,
                       const QL_string& newPin) {
  const int length = oldPin.length() + newPin.length();
  if (length > kMaxPinLength)
    throw SmartcardInvalidParameter("Invalid parameter passed to smartcard", ZPH_FILE, __LINE__);
  const uint8_t header[] = {0x00, 0x24, 0x00, 0x01, static_cast<uint8_t>(length)};
  SecureBuffer apdu(header, sizeof(header));
  appendPinBytes(oldPin, apdu);
  appendPinBytes(newPin, apdu);
  return helper.transmitStatus(reader, apdu);
}

bool readPieces(TokenScIso7816& files, unsigned size, SecureBuffer& out) {
  for (unsigned offset = 0; offset < size; offset += kReadPiece) {
    SecureBuffer piece;
    const unsigned length = std::min(kReadPiece, size - offset);
    if (statusCode(files.readBinary(static_cast<int>(offset), static_cast<int>(length), piece)) !=
        0)
      return false;
    if (!piece.isEmpty()) out.append(piece);
  }
  return true;
}

void noteReaderName(IReader* reader, base::Context* context) {
  WCHAR name[256] = {};
  reader->getName(name);
  if (context != nullptr) context->setReaderName(std::u16string(name));
}

EnvelopeLayout envelopeLayout(const SecureBuffer& envelope) {
  EnvelopeLayout layout;
  layout.chunkSize = readLe32(envelope, TokenScHelper::kChunkSizeOffset);
  layout.chunkCount = readLe32(envelope, TokenScHelper::kChunkCountOffset);
  layout.overhead = readLe32(envelope, TokenScHelper::kOverheadOffset);
  layout.payloadLength = readLe32(envelope, TokenScHelper::kPayloadLengthOffset);
  return layout;
}

void unwrapGuarded(const std::function<void()>& steps) {
  try {
    steps();
  } catch (ExceptionStack& e) {
    throw SmartcardDecryptionFailed(e, "Smartcard PKI unwrap operation failed", ZPH_FILE, __LINE__);
  } catch (...) {
    throw SmartcardDecryptionFailed("Unexpected error. Token operation aborted", ZPH_FILE,
                                    __LINE__);
  }
}

void getCertificateGuarded(const std::function<void()>& steps) {
  try {
    steps();
  } catch (ExceptionStack& e) {
    throw ExceptionStack(e);
  } catch (...) {
    throw SmartcardFailure("Unexpected error. Token operation aborted", ZPH_FILE, __LINE__);
  }
}

void changePinGuarded(const std::function<void()>& steps) {
  try {
    steps();
  } catch (ExceptionStack& e) {
    if (e.getErrorCode() == SmartcardInvalidPin::kCode) throw ExceptionStack(e);
    throw SmartcardFailure(e, "Smartcard PKI change PIN operation failed", ZPH_FILE, __LINE__);
  } catch (...) {
    throw SmartcardFailure("Unexpected error. Change PIN aborted", ZPH_FILE, __LINE__);
  }
}

uint32_t readLe32(const SecureBuffer& buffer, size_t offset) {
  return static_cast<uint32_t>(buffer.at(offset)) |
         static_cast<uint32_t>(buffer.at(offset + 1)) << 8 |
         static_cast<uint32_t>(buffer.at(offset + 2)) << 16 |
         static_cast<uint32_t>(buffer.at(offset + 3)) << 24;
}

void writeLe32(SecureBuffer& buffer, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) buffer.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace vyr::zph::auth::cardos
