#include "SecretSeal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace zph::server {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool read_exact(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

SecretBytes load_or_create_key(const std::string& path) {
  SecretBytes key(kKeyBytes);
  Fd existing{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (existing.fd >= 0) {
    if (!read_exact(existing.fd, key.data(), key.size()))
      throw std::runtime_error("server master key file is unreadable: " + path);
    return key;
  }
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    throw std::runtime_error("no random bytes for the server master key");
  // O_EXCL: a second process creating the key at the same time reads the winner's key.
  Fd created{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (created.fd < 0) {
    Fd winner{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (winner.fd < 0 || !read_exact(winner.fd, key.data(), key.size()))
      throw std::runtime_error("cannot create the server master key: " + path);
    return key;
  }
  if (::write(created.fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()) ||
      ::fsync(created.fd) != 0) {
    ::unlink(path.c_str());
    throw std::runtime_error("cannot write the server master key: " + path);
  }
  return key;
}

}  // namespace

SecretSeal::SecretSeal(const std::string& key_path) : key_(load_or_create_key(key_path)) {}

std::string SecretSeal::seal(const SecretBytes& plain, const std::string& associated) const {
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  auto* body = nonce + kNonceBytes;
  if (RAND_bytes(nonce, kNonceBytes) != 1) throw std::runtime_error("no random nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(associated.data()),
                        static_cast<int>(associated.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) != 1)
    throw std::runtime_error("sealing a secret failed");
  return out;
}

SecretBytes SecretSeal::open(const std::string& sealed, const std::string& associated) const {
  if (sealed.size() < kNonceBytes + kTagBytes) throw std::runtime_error("sealed secret too short");
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  const auto* body = nonce + kNonceBytes;
  const size_t body_size = sealed.size() - kNonceBytes - kTagBytes;
  SecretBytes plain(body_size);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(associated.data()),
                        static_cast<int>(associated.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                          const_cast<unsigned char*>(body + body_size)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1)
    throw std::runtime_error("a sealed secret does not open under the server master key");
  return plain;
}

}  // namespace zph::server
