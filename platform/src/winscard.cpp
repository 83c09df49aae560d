// The winscard calls with the Windows signatures, on the backend in use. Reader names turn
// between UTF-16 and UTF-8 here; the two Windows control codes become a transmission and a
// warm reset. Replies pass through one scratch area that is wiped after use; no command or
// reply byte is kept or traced.
#include "platform/winscard.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/codepage.h"
#include "scard_backend.h"

namespace zph::platform::scard {

Backend* installedDouble();

Backend& current() {
  if (Backend* d = installedDouble()) return *d;
  return pcscLite();
}

}  // namespace zph::platform::scard

namespace {

using zph::platform::utf16_to_utf8;
using zph::platform::utf8_to_utf16;
using zph::platform::scard::current;

constexpr DWORD kHeader = 8;
// An extended-length reply: 65536 data bytes and the status word.
constexpr size_t kLargestReply = 65538;

uint32_t readLe32(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void writeLe32(BYTE* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// Names as a multi-string: each ended by a zero, the list by one more.
std::u16string multiString(const std::vector<std::string>& names) {
  std::u16string out;
  for (const std::string& name : names) {
    out += utf8_to_utf16(name);
    out += u'\0';
  }
  out += u'\0';
  return out;
}

// The Windows rule for an output text: a null buffer asks for the length.
LONG giveText(const std::u16string& text, LPWSTR out, LPDWORD length) {
  if (length == nullptr) return SCARD_E_INVALID_PARAMETER;
  const DWORD needed = static_cast<DWORD>(text.size());
  if (out == nullptr) {
    *length = needed;
    return SCARD_S_SUCCESS;
  }
  if (*length < needed) {
    *length = needed;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::memcpy(out, text.data(), text.size() * sizeof(WCHAR));
  *length = needed;
  return SCARD_S_SUCCESS;
}

LONG transmitControl(SCARDHANDLE card, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                     LPDWORD returned) {
  if (in == nullptr || inSize < kHeader || out == nullptr) return SCARD_E_INVALID_PARAMETER;
  const uint32_t protocol = readLe32(in);
  const uint32_t headerLength = readLe32(in + 4);
  if (headerLength < kHeader || headerLength > inSize) return SCARD_E_INVALID_PARAMETER;
  if (outSize < kHeader) return SCARD_E_INSUFFICIENT_BUFFER;
  // The card's whole reply lands in a wiped scratch area and is cut to the caller's area, as
  // the reader driver does; the service itself would refuse a reply that does not fit.
  std::vector<BYTE> scratch(kLargestReply);
  size_t replyLength = 0;
  const LONG rv = current().transmit(card, protocol, in + headerLength, inSize - headerLength,
                                     scratch.data(), scratch.size(), &replyLength);
  if (rv == SCARD_S_SUCCESS) {
    replyLength = std::min<size_t>(replyLength, outSize - kHeader);
    if (replyLength > 0) std::memcpy(out + kHeader, scratch.data(), replyLength);
  }
  OPENSSL_cleanse(scratch.data(), scratch.size());
  if (rv != SCARD_S_SUCCESS) return rv;
  writeLe32(out, protocol);
  writeLe32(out + 4, kHeader);
  if (returned != nullptr) *returned = static_cast<DWORD>(kHeader + replyLength);
  return SCARD_S_SUCCESS;
}

LONG powerControl(SCARDHANDLE card, const BYTE* in, DWORD inSize, LPDWORD returned) {
  if (in == nullptr || inSize < 1) return SCARD_E_INVALID_PARAMETER;
  if (in[0] != SCARD_WARM_RESET) return SCARD_E_UNSUPPORTED_FEATURE;
  uint32_t active = 0;
  const LONG rv =
      current().reconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, SCARD_RESET_CARD, &active);
  if (rv == SCARD_S_SUCCESS && returned != nullptr) *returned = 0;
  return rv;
}

}  // namespace

extern "C" {

LONG SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  if (context == nullptr) return SCARD_E_INVALID_PARAMETER;
  uint64_t c = 0;
  const LONG rv = current().establishContext(scope, &c);
  *context = rv == SCARD_S_SUCCESS ? static_cast<SCARDCONTEXT>(c) : 0;
  return rv;
}

LONG SCardReleaseContext(SCARDCONTEXT context) { return current().releaseContext(context); }

LONG SCardCancel(SCARDCONTEXT context) { return current().cancel(context); }

LONG SCardListReadersW(SCARDCONTEXT context, LPCWSTR, LPWSTR readers, LPDWORD length) {
  std::vector<std::string> names;
  const LONG rv = current().listReaders(context, names);
  if (rv != SCARD_S_SUCCESS) return rv;
  return giveText(multiString(names), readers, length);
}

LONG SCardConnectW(SCARDCONTEXT context, LPCWSTR reader, DWORD shareMode, DWORD preferredProtocols,
                   LPSCARDHANDLE card, LPDWORD activeProtocol) {
  if (reader == nullptr || card == nullptr) return SCARD_E_INVALID_PARAMETER;
  uint64_t h = 0;
  uint32_t active = 0;
  const LONG rv =
      current().connect(context, utf16_to_utf8(reader), shareMode, preferredProtocols, &h, &active);
  *card = rv == SCARD_S_SUCCESS ? static_cast<SCARDHANDLE>(h) : 0;
  if (rv == SCARD_S_SUCCESS && activeProtocol != nullptr) *activeProtocol = active;
  return rv;
}

LONG SCardReconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols,
                    DWORD initialization, LPDWORD activeProtocol) {
  uint32_t active = 0;
  const LONG rv = current().reconnect(card, shareMode, preferredProtocols, initialization, &active);
  if (rv == SCARD_S_SUCCESS && activeProtocol != nullptr) *activeProtocol = active;
  return rv;
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
  return current().disconnect(card, disposition);
}

LONG SCardBeginTransaction(SCARDHANDLE card) { return current().beginTransaction(card); }

LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
  return current().endTransaction(card, disposition);
}

LONG SCardStatusW(SCARDHANDLE card, LPWSTR readerNames, LPDWORD readerLength, LPDWORD state,
                  LPDWORD protocol, LPBYTE atr, LPDWORD atrLength) {
  std::string reader;
  uint32_t s = 0;
  uint32_t p = 0;
  std::vector<uint8_t> atrBytes;
  LONG rv = current().status(card, reader, &s, &p, atrBytes);
  if (rv != SCARD_S_SUCCESS) return rv;
  if (state != nullptr) *state = s;
  if (protocol != nullptr) *protocol = p;
  if (readerLength != nullptr) {
    rv = giveText(multiString({reader}), readerNames, readerLength);
    if (rv != SCARD_S_SUCCESS) return rv;
  }
  if (atrLength != nullptr) {
    if (atr != nullptr && *atrLength < atrBytes.size()) {
      *atrLength = static_cast<DWORD>(atrBytes.size());
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (atr != nullptr && !atrBytes.empty()) std::memcpy(atr, atrBytes.data(), atrBytes.size());
    *atrLength = static_cast<DWORD>(atrBytes.size());
  }
  return SCARD_S_SUCCESS;
}

LONG SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeout, LPSCARD_READERSTATEW readers,
                           DWORD count) {
  if (readers == nullptr && count != 0) return SCARD_E_INVALID_PARAMETER;
  std::vector<zph::platform::scard::WatchedReader> watched(count);
  for (DWORD i = 0; i < count; ++i) {
    if (readers[i].szReader == nullptr) return SCARD_E_INVALID_PARAMETER;
    watched[i].name = utf16_to_utf8(readers[i].szReader);
    watched[i].currentState = readers[i].dwCurrentState;
  }
  const LONG rv = current().getStatusChange(context, timeout, watched);
  if (rv != SCARD_S_SUCCESS) return rv;
  for (DWORD i = 0; i < count; ++i) {
    readers[i].dwEventState = watched[i].eventState;
    const size_t n = std::min(watched[i].atr.size(), sizeof(readers[i].rgbAtr));
    if (n > 0) std::memcpy(readers[i].rgbAtr, watched[i].atr.data(), n);
    readers[i].cbAtr = static_cast<DWORD>(n);
  }
  return SCARD_S_SUCCESS;
}

LONG SCardControl(SCARDHANDLE card, DWORD controlCode, LPCVOID inBuffer, DWORD inSize,
                  LPVOID outBuffer, DWORD outSize, LPDWORD bytesReturned) {
  const BYTE* in = static_cast<const BYTE*>(inBuffer);
  switch (controlCode) {
    case IOCTL_SMARTCARD_TRANSMIT:
      return transmitControl(card, in, inSize, static_cast<BYTE*>(outBuffer), outSize,
                             bytesReturned);
    case IOCTL_SMARTCARD_POWER:
      return powerControl(card, in, inSize, bytesReturned);
    default:
      return SCARD_E_UNSUPPORTED_FEATURE;
  }
}

}  // extern "C"
