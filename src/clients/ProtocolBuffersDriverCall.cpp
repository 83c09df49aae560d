#include "clients/ProtocolBuffersDriverCall.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/SecureBuffer.h"
#include "clients/NK_vault_driver_com.h"
#include "framework/QL_trace.h"
#include "platform/devices.h"

namespace {

constexpr int kMaxVarintBytes = 10;  // a sign-extended 32-bit value takes ten

uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void putU32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Zero-fills and frees a block of new[].
void releaseBlock(uint8_t*& block, size_t size) {
  if (block == nullptr) return;
  OPENSSL_cleanse(block, size);
  delete[] block;
  block = nullptr;
}

// One UTF-16 unit from the 1-, 2- or 3-byte UTF-8 forms; null when malformed.
const uint8_t* decodeUnit(const uint8_t* p, const uint8_t* end, char16_t* unit) {
  uint8_t b = *p++;
  int extra = 0;
  uint32_t value = 0;
  if (b < 0x80) {
    value = b;
  } else if (b >= 0xC0 && b < 0xE0) {
    extra = 1;
    value = b & 0x1F;
  } else if (b >= 0xE0 && b < 0xF0) {
    extra = 2;
    value = b & 0x0F;
  } else {
    return nullptr;
  }
  if (end - p < extra) return nullptr;
  for (int i = 0; i < extra; ++i, ++p) {
    if ((*p & 0xC0) != 0x80) return nullptr;
    value = value << 6 | (*p & 0x3F);
  }
  *unit = static_cast<char16_t>(value);
  return p;
}

size_t utf8Length(uint32_t unit) { return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3; }

size_t encodeUnit(uint32_t unit, uint8_t* out) {
  if (unit < 0x80) {
    out[0] = static_cast<uint8_t>(unit);
    return 1;
  }
  if (unit < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | unit >> 6);
    out[1] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
    return 2;
  }
  out[0] = static_cast<uint8_t>(0xE0 | unit >> 12);
  out[1] = static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
  return 3;
}

}  // namespace

ProtocolBuffersDriverCall::ProtocolBuffersDriverCall(const NK_vault_driver_com& client)
    : m_device(client.handle()) {}

ProtocolBuffersDriverCall::~ProtocolBuffersDriverCall() {
  releaseRequest();
  releaseReply();
}

void ProtocolBuffersDriverCall::releaseRequest() {
  releaseBlock(m_request, m_requestCapacity);
  m_requestCapacity = 0;
}

void ProtocolBuffersDriverCall::releaseReply() {
  releaseBlock(m_reply, m_replySize);
  m_replySize = 0;
  m_start = m_position = m_end = nullptr;
}

bool ProtocolBuffersDriverCall::reserve(size_t needed) {
  if (needed <= m_requestCapacity) return true;
  size_t capacity = m_requestCapacity == 0 ? 16 : m_requestCapacity;
  while (capacity < needed) {
    if (capacity > SIZE_MAX / 2) return false;
    capacity *= 2;
  }
  uint8_t* grown = new (std::nothrow) uint8_t[capacity]();
  if (grown == nullptr) return false;
  if (m_request != nullptr) std::memcpy(grown, m_request, m_requestLength);
  // The old block may already hold a key's secret.
  releaseBlock(m_request, m_requestCapacity);
  m_request = grown;
  m_requestCapacity = capacity;
  return true;
}

void ProtocolBuffersDriverCall::append(const void* data, size_t length) {
  // Once a write was dropped the body is incomplete; the length keeps counting so that the
  // send fails instead of sending a shortened request.
  bool intact = m_requestLength <= m_requestCapacity;
  if (intact && length <= SIZE_MAX - m_requestLength && reserve(m_requestLength + length)) {
    if (length > 0) std::memcpy(m_request + m_requestLength, data, length);
  } else if (intact) {
    // Make sure the length now exceeds the capacity even for an empty write.
    m_requestLength = m_requestCapacity;
    length = std::max<size_t>(length, 1);
  }
  m_requestLength += length;
}

void ProtocolBuffersDriverCall::writeVarint(uint32_t value) {
  uint8_t bytes[5];
  size_t n = 0;
  do {
    uint8_t group = value & 0x7F;
    value >>= 7;
    bytes[n++] = static_cast<uint8_t>(group | (value != 0 ? 0x80 : 0));
  } while (value != 0);
  append(bytes, n);
}

void ProtocolBuffersDriverCall::writeVarintField(uint32_t field, uint32_t value) {
  writeVarint(field << 3 | kVarint);
  writeVarint(value);
}

void ProtocolBuffersDriverCall::writeBytes(uint32_t field, const void* data, size_t length) {
  writeVarint(field << 3 | kLengthDelimited);
  writeVarint(static_cast<uint32_t>(length));
  append(data, length);
}

void ProtocolBuffersDriverCall::writeStringA(uint32_t field, const char* text) {
  writeStringA(field, text, text == nullptr ? 0 : std::strlen(text));
}

void ProtocolBuffersDriverCall::writeStringA(uint32_t field, const char* text, size_t length) {
  size_t encoded = 0;
  for (size_t i = 0; i < length; ++i) encoded += utf8Length(static_cast<uint8_t>(text[i]));
  writeVarint(field << 3 | kLengthDelimited);
  writeVarint(static_cast<uint32_t>(encoded));
  for (size_t i = 0; i < length; ++i) {
    uint8_t bytes[3];
    append(bytes, encodeUnit(static_cast<uint8_t>(text[i]), bytes));
  }
}

void ProtocolBuffersDriverCall::writeStringW(uint32_t field, const WCHAR* text) {
  size_t length = 0;
  size_t encoded = 0;
  if (text != nullptr)
    for (; text[length] != 0; ++length) encoded += utf8Length(text[length]);
  writeVarint(field << 3 | kLengthDelimited);
  writeVarint(static_cast<uint32_t>(encoded));
  for (size_t i = 0; i < length; ++i) {
    uint8_t bytes[3];
    append(bytes, encodeUnit(text[i], bytes));
  }
}

int32_t ProtocolBuffersDriverCall::callUnchecked() {
  QL_trace(u"ProtocolBuffersDriverCall::callUnchecked", 0);
  const size_t n = m_requestLength;
  releaseReply();
  if (n > m_requestCapacity || n > kMaxLength) {
    if (m_request != nullptr) OPENSSL_cleanse(m_request, m_requestCapacity);
    return kRequestNoMemory;
  }
  int32_t result = E_INVALIDARG;
  uint32_t room = kInitialReplyRoom;
  for (int sends = 1;; ++sends) {
    size_t size = std::max<size_t>(n, room) + kHeaderSize;
    uint8_t* buffer = new (std::nothrow) uint8_t[size]();
    if (buffer == nullptr) {
      result = kRequestNoMemory;
      break;
    }
    putU32(buffer, kMagic);
    if (n > 0) std::memcpy(buffer + kHeaderSize, m_request, n);
    DWORD returned = 0;
    if (!DeviceIoControl(m_device, kIoControlCode, buffer, static_cast<DWORD>(n + kHeaderSize),
                         buffer, room + static_cast<DWORD>(kHeaderSize), &returned, nullptr)) {
      DWORD error = GetLastError();
      QL_trace_message(u"ProtocolBuffersDriverCall::callUnchecked",
                       u"DeviceIoControl return error: %d\n", error);
      result = static_cast<int32_t>(0x80070000u | (error & 0xFFFF));
      releaseBlock(buffer, size);
      break;
    }
    if (returned < kHeaderSize || returned > size || getU32(buffer) != kMagic) {
      result = E_INVALIDARG;
      releaseBlock(buffer, size);
      break;
    }
    int32_t status = static_cast<int32_t>(getU32(buffer + 8));
    uint64_t length = getU32(buffer + 12);
    if (status < 0) {
      result = status | kDriverStatusBit;
      releaseBlock(buffer, size);
      break;
    }
    if (length + kHeaderSize == returned) {
      m_reply = buffer;
      m_replySize = size;
      m_start = m_position = buffer + kHeaderSize;
      m_end = m_start + length;
      result = 0;
      break;
    }
    releaseBlock(buffer, size);
    // The driver had more to say than the room held: once more with the room it asked for,
    // within bounds, so that a driver cannot keep us allocating.
    if (length <= room || length > kMaxLength || sends >= kMaxSends) {
      result = E_INVALIDARG;
      break;
    }
    room = static_cast<uint32_t>(length);
  }
  // The body may hold a key's secret.
  if (m_request != nullptr) OPENSSL_cleanse(m_request, m_requestCapacity);
  return result;
}

int32_t ProtocolBuffersDriverCall::readStatus() {
  m_position = m_start;
  for (;;) {
    uint32_t field = 0;
    uint32_t wireType = 0;
    bool end = false;
    if (nextField(&field, &wireType, &end) < 0) return kMalformed | kDriverStatusBit;
    if (end) return 0;
    if (field == 0) {
      uint32_t status = 0;
      if (expectWireType(kVarint) < 0 || readVarint(&status) < 0)
        return kMalformed | kDriverStatusBit;
      return static_cast<int32_t>(status) | kDriverStatusBit;
    }
    if (skipField() < 0) return kMalformed | kDriverStatusBit;
  }
}

int32_t ProtocolBuffersDriverCall::nextField(uint32_t* field, uint32_t* wireType, bool* end) {
  *end = m_position == nullptr || m_position >= m_end;
  if (*end) return 0;
  uint32_t tag = 0;
  int32_t r = readVarint(&tag);
  if (r < 0) return r;
  m_wireType = tag & 7;
  if (m_wireType != kVarint && m_wireType != kLengthDelimited) return kMalformed;
  *field = tag >> 3;
  *wireType = m_wireType;
  return 0;
}

int32_t ProtocolBuffersDriverCall::findField(uint32_t field, bool* found) {
  if (found != nullptr) *found = false;
  m_position = m_start;
  for (;;) {
    uint32_t number = 0;
    uint32_t wireType = 0;
    bool end = false;
    int32_t r = nextField(&number, &wireType, &end);
    if (r < 0) return r;
    if (end) return found != nullptr ? 0 : kFieldMissing;
    if (number == field) {
      if (found != nullptr) *found = true;
      return 0;
    }
    r = skipField();
    if (r < 0) return r;
  }
}

int32_t ProtocolBuffersDriverCall::expectWireType(uint32_t wireType) {
  return m_wireType == wireType ? 0 : kMalformed;
}

int32_t ProtocolBuffersDriverCall::skipField() {
  if (m_wireType == kVarint) {
    uint32_t ignored = 0;
    return readVarint(&ignored);
  }
  const uint8_t* data = nullptr;
  size_t length = 0;
  return readLengthDelimited(&data, &length);
}

int32_t ProtocolBuffersDriverCall::readVarint(uint32_t* value) {
  uint32_t result = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (m_position == nullptr || m_position >= m_end) return kMalformed;
    uint8_t b = *m_position++;
    if (i < 5) result |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      *value = result;
      return 0;
    }
  }
  return kMalformed;
}

int32_t ProtocolBuffersDriverCall::readLengthDelimited(const uint8_t** data, size_t* length) {
  uint32_t n = 0;
  int32_t r = readVarint(&n);
  if (r < 0) return r;
  if (n > kMaxLength || n > static_cast<size_t>(m_end - m_position)) return kMalformed;
  *data = m_position;
  *length = n;
  m_position += n;
  return 0;
}

int32_t ProtocolBuffersDriverCall::readUtf8(const uint8_t* data, size_t length, char16_t* out,
                                            size_t* units) {
  const uint8_t* p = data;
  const uint8_t* end = data + length;
  size_t count = 0;
  while (p < end) {
    char16_t unit = 0;
    p = decodeUnit(p, end, &unit);
    if (p == nullptr) return kMalformed;
    if (out != nullptr) out[count] = unit;
    ++count;
  }
  *units = count;
  return 0;
}

int32_t ProtocolBuffersDriverCall::readText(const uint8_t** data, size_t* length, size_t* units) {
  int32_t r = expectWireType(kLengthDelimited);
  if (r >= 0) r = readLengthDelimited(data, length);
  if (r >= 0) r = readUtf8(*data, *length, nullptr, units);
  return r;
}

int32_t ProtocolBuffersDriverCall::readStringW(std::u16string& out) {
  const uint8_t* data = nullptr;
  size_t length = 0;
  size_t units = 0;
  int32_t r = readText(&data, &length, &units);
  if (r < 0) return r;
  try {
    out.assign(units, u'\0');
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return readUtf8(data, length, out.data(), &units);
}

int32_t ProtocolBuffersDriverCall::readStringW(vyr::zph::base::SecureBuffer& out) {
  const uint8_t* data = nullptr;
  size_t length = 0;
  size_t units = 0;
  int32_t r = readText(&data, &length, &units);
  if (r < 0) return r;
  try {
    out.resize((units + 1) * sizeof(char16_t), false);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  // Straight into the buffer, so that the secret never sits in a text that is not wiped.
  uint8_t* target = out.data();
  const uint8_t* p = data;
  for (size_t i = 0; i < units; ++i) {
    char16_t unit = 0;
    p = decodeUnit(p, data + length, &unit);
    std::memcpy(target + i * sizeof(char16_t), &unit, sizeof(unit));
  }
  return 0;
}

ProtocolBuffersDriverCall::Range ProtocolBuffersDriverCall::enterRange(const uint8_t* data,
                                                                       size_t length) {
  Range saved{m_start, m_position, m_end};
  m_start = m_position = data;
  m_end = data + length;
  return saved;
}

void ProtocolBuffersDriverCall::restoreRange(const Range& saved) {
  m_start = saved.start;
  m_position = saved.position;
  m_end = saved.end;
}
