#include "base/SecureBuffer.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "base/Exceptions.h"
#include "platform/secure_memory.h"

namespace vyr::zph::base {

namespace {

constexpr const char* kFile = ZPH_FILE;

// The lines these exceptions report are fixed: they are part of the text that describe()
// gives, which logs and support tools match on.
constexpr int kLineShrinkLarger = 297;
constexpr int kLineInvalidData = 391;
constexpr int kLineAppendInvalidData = 444;
constexpr int kLineDataNotSet = 462;
constexpr int kLineConstDataNotSet = 480;
constexpr int kLineToStringNotSet = 498;
constexpr int kLineConstAtNotSet = 523;
constexpr int kLineConstAtOutOfBounds = 527;
constexpr int kLineAtNotSet = 550;
constexpr int kLineAtOutOfBounds = 554;
constexpr int kLineEqualsInvalidData = 605;

// Zeroed storage kept out of core dumps: the provider must not switch off its host's dumps,
// so the secrets alone are left out of them.
uint8_t* newStorage(size_t length) {
  void* block = ::zph::platform::secure_alloc(length);
  if (block == nullptr) throw std::bad_alloc();
  return static_cast<uint8_t*>(block);
}

uint8_t* copyOf(const void* data, size_t length) {
  uint8_t* copy = newStorage(length);
  std::memcpy(copy, data, length);
  return copy;
}

}  // namespace

SecureBuffer::SecureBuffer() = default;

SecureBuffer::SecureBuffer(const SecureBuffer& other) {
  if (other.m_size == 0) return;
  m_storage = copyOf(other.m_storage, other.m_size);
  m_size = m_capacity = other.m_size;
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : m_storage(other.m_storage), m_size(other.m_size), m_capacity(other.m_capacity) {
  other.m_storage = nullptr;
  other.m_size = other.m_capacity = 0;
}

SecureBuffer::SecureBuffer(const std::u16string& text) { assign(text); }

SecureBuffer::SecureBuffer(const void* data, size_t length) {
  if (data == nullptr || length == 0) throw BufferInvalidDataException("", kFile, kLineInvalidData);
  m_storage = copyOf(data, length);
  m_size = m_capacity = length;
}

SecureBuffer& SecureBuffer::operator=(const SecureBuffer& other) {
  assign(other);
  return *this;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  if (this == &other) return *this;
  releaseStorage();
  m_storage = other.m_storage;
  m_size = other.m_size;
  m_capacity = other.m_capacity;
  other.m_storage = nullptr;
  other.m_size = other.m_capacity = 0;
  return *this;
}

SecureBuffer::~SecureBuffer() { releaseStorage(); }

void SecureBuffer::clear() {
  wipe();
  m_size = 0;
}

void SecureBuffer::wipe() {
  if (m_size > 0) OPENSSL_cleanse(m_storage, m_size);
}

void SecureBuffer::resize(size_t n, bool keep) {
  if (!keep) wipe();
  if (n == 0) {
    clear();
  } else if (n <= m_size) {
    OPENSSL_cleanse(m_storage + n, m_size - n);
    m_size = n;
  } else if (n <= m_capacity) {
    m_size = n;  // the bytes beyond the old size are already zero
  } else {
    moveToNewStorage(n, m_size);
    m_size = n;
  }
}

void SecureBuffer::shrink(size_t n) {
  if (n > m_size)
    throw BufferInvalidParameterException("shrink to larger size requested", kFile,
                                          kLineShrinkLarger);
  if (n == m_size) return;
  OPENSSL_cleanse(m_storage + n, m_size - n);
  m_size = n;
}

void SecureBuffer::assign(const void* data, size_t length) {
  if (data == nullptr || length == 0) throw BufferInvalidDataException("", kFile, kLineInvalidData);
  if (length > m_capacity || overlaps(data, length)) {
    // Copy before the old bytes are wiped: data may lie inside them.
    uint8_t* fresh = copyOf(data, length);
    releaseStorage();
    m_storage = fresh;
    m_size = m_capacity = length;
    return;
  }
  wipe();
  std::memcpy(m_storage, data, length);
  m_size = length;
}

void SecureBuffer::assign(const std::u16string& text) {
  clear();
  if (text.empty()) return;
  size_t length = text.size() * 2;
  if (length > m_capacity) moveToNewStorage(length, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    m_storage[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    m_storage[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  m_size = length;
}

void SecureBuffer::assign(const std::string& bytes) {
  if (bytes.empty()) {
    clear();
    return;
  }
  assign(bytes.data(), bytes.size());
}

void SecureBuffer::assign(const SecureBuffer& other) {
  if (this == &other) return;
  if (other.m_size == 0) {
    clear();
    return;
  }
  assign(other.m_storage, other.m_size);
}

void SecureBuffer::append(const void* data, size_t length) {
  if (data == nullptr || length == 0)
    throw BufferInvalidDataException("", kFile, kLineAppendInvalidData);
  // Never grown in place: the old bytes are wiped only after both parts are copied, which
  // also keeps data valid when it lies inside this buffer.
  size_t total = m_size + length;
  uint8_t* fresh = newStorage(total);
  if (m_size > 0) std::memcpy(fresh, m_storage, m_size);
  std::memcpy(fresh + m_size, data, length);
  releaseStorage();
  m_storage = fresh;
  m_size = m_capacity = total;
}

void SecureBuffer::append(const std::string& bytes) {
  if (!bytes.empty()) append(bytes.data(), bytes.size());
}

void SecureBuffer::append(const SecureBuffer& other) {
  if (other.m_size > 0) append(other.m_storage, other.m_size);
}

const uint8_t* SecureBuffer::data() const {
  if (m_size == 0) throw BufferNotSetException("", kFile, kLineConstDataNotSet);
  return m_storage;
}

uint8_t* SecureBuffer::data() {
  if (m_size == 0) throw BufferNotSetException("", kFile, kLineDataNotSet);
  return m_storage;
}

std::string SecureBuffer::toString() const {
  if (m_size == 0) throw BufferNotSetException("", kFile, kLineToStringNotSet);
  return std::string(reinterpret_cast<const char*>(m_storage), m_size);
}

uint8_t& SecureBuffer::at(size_t index) {
  if (m_size == 0) throw BufferNotSetException("Buffer not set", kFile, kLineAtNotSet);
  if (index >= m_size) throw BufferIndexOutOfBoundsException("Out of bounds", kFile, kLineAtOutOfBounds);
  return m_storage[index];
}

const uint8_t& SecureBuffer::at(size_t index) const {
  if (m_size == 0) throw BufferNotSetException("", kFile, kLineConstAtNotSet);
  if (index >= m_size) throw BufferIndexOutOfBoundsException("", kFile, kLineConstAtOutOfBounds);
  return m_storage[index];
}

bool SecureBuffer::equals(const void* data, size_t length) const {
  if (length == 0 && m_size == 0) return true;
  if (data == nullptr) throw BufferInvalidDataException("Invalid data", kFile, kLineEqualsInvalidData);
  // Constant time: the bytes compared are often key check values.
  return length == m_size && CRYPTO_memcmp(m_storage, data, length) == 0;
}

bool SecureBuffer::equals(const SecureBuffer& other) const {
  if (m_size == 0 && other.m_size == 0) return true;
  if (other.m_size == 0) return false;
  return equals(other.m_storage, other.m_size);
}

void SecureBuffer::moveToNewStorage(size_t capacity, size_t keep) {
  uint8_t* fresh = newStorage(capacity);
  if (keep > 0) std::memcpy(fresh, m_storage, keep);
  size_t size = m_size;
  releaseStorage();
  m_storage = fresh;
  m_capacity = capacity;
  m_size = size;
}

void SecureBuffer::releaseStorage() {
  if (m_storage != nullptr) {
    OPENSSL_cleanse(m_storage, m_capacity);
    ::zph::platform::secure_free(m_storage, m_capacity);
  }
  m_storage = nullptr;
  m_size = m_capacity = 0;
}

bool SecureBuffer::overlaps(const void* data, size_t length) const {
  if (m_storage == nullptr) return false;
  auto begin = reinterpret_cast<uintptr_t>(m_storage);
  auto p = reinterpret_cast<uintptr_t>(data);
  return p < begin + m_capacity && p + length > begin;
}

}  // namespace vyr::zph::base
