#include "Buffer.h"

#include <cstring>
#include <new>

namespace zph::cryptomodule {

void Buffer::clear() { SecureBytes().swap(bytes_); }

bool Buffer::resize(unsigned size) {
  try {
    if (size < bytes_.size()) OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool Buffer::append(const uint8_t* data, unsigned length) {
  if (length == 0) return true;
  if (data == nullptr) return false;
  try {
    // Built apart first, so appending the buffer's own bytes reads no freed storage.
    SecureBytes joined;
    joined.reserve(bytes_.size() + length);
    joined.insert(joined.end(), bytes_.begin(), bytes_.end());
    joined.insert(joined.end(), data, data + length);
    take(std::move(joined));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

unsigned Buffer::size() const { return static_cast<unsigned>(bytes_.size()); }

uint8_t* Buffer::data() { return bytes_.empty() ? nullptr : bytes_.data(); }

bool Buffer::copy_to(uint8_t* out, unsigned capacity) const {
  if (capacity < bytes_.size() || (out == nullptr && !bytes_.empty())) return false;
  if (!bytes_.empty()) std::memcpy(out, bytes_.data(), bytes_.size());
  return true;
}

bool Buffer::assign(const TRVi_buffer* other) {
  if (other == this) return true;
  SecureBytes copy;
  if (!read_buffer(other, copy)) return false;
  take(std::move(copy));
  return true;
}

bool Buffer::set(const uint8_t* data, unsigned length) {
  if (data == nullptr && length != 0) return false;
  try {
    SecureBytes copy(data, data + length);
    take(std::move(copy));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void Buffer::take(SecureBytes&& bytes) {
  bytes_.swap(bytes);
  SecureBytes().swap(bytes);  // frees (and so wipes) the old storage now
}

bool read_buffer(const TRVi_buffer* buffer, SecureBytes& out) {
  if (buffer == nullptr) return false;
  try {
    SecureBytes copy(buffer->size());
    if (!buffer->copy_to(copy.data(), static_cast<unsigned>(copy.size()))) return false;
    out.swap(copy);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace zph::cryptomodule
