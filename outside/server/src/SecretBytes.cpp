#include "server/SecretBytes.h"

#include <openssl/crypto.h>

#include <cstring>

namespace zph::server {

SecretBytes::SecretBytes(const void* data, size_t size) : bytes_(size) {
  if (size > 0) std::memcpy(bytes_.data(), data, size);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

bool SecretBytes::equals(const SecretBytes& other) const {
  return size() == other.size() && CRYPTO_memcmp(data(), other.data(), size()) == 0;
}

void SecretBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

}  // namespace zph::server
