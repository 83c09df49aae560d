// Feeds arbitrary bytes to the OS token's readers of its stored data: the key the server
// encrypted for the machine, opened with the machine's private key, and the private key
// itself (as it comes out of its data-protection blob) opening a well-formed encryption.
// The first byte picks which of the two is the input.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "CryptoRoot.h"
#include "base/SecureBuffer.h"
#include "clients/Crypto_lib.h"

using vyr::zph::base::SecureBuffer;

namespace {

// The size of the key the server keeps for a user's OS token.
constexpr size_t kOsKeySize = 32;

struct Pair {
  SecureBuffer publicKey;
  SecureBuffer privateKey;
  SecureBuffer encrypted;
};

SecureBuffer der(EVP_PKEY* key, bool isPrivate) {
  unsigned char* bytes = nullptr;
  const int n = isPrivate ? i2d_PrivateKey(key, &bytes) : i2d_PublicKey(key, &bytes);
  if (n <= 0) std::abort();
  SecureBuffer out(bytes, static_cast<size_t>(n));
  OPENSSL_free(bytes);
  return out;
}

const Pair& pair() {
  static const Pair made = [] {
    Pair p;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!key) std::abort();
    p.publicKey = der(key.get(), false);
    p.privateKey = der(key.get(), true);
    const std::string plain(kOsKeySize, '\x5a');
    const SecureBuffer osKey(plain.data(), plain.size());
    if (!Crypto_lib::asym_encrypt(p.publicKey, osKey, p.encrypted)) std::abort();
    return p;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zph_fuzz::makeCryptoRoot();
  pair();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const SecureBuffer input(data + 1, size - 1);
  SecureBuffer key;
  key.resize(kOsKeySize, false);
  if (data[0] & 1)
    Crypto_lib::asym_decrypt(input, pair().encrypted, key);
  else
    Crypto_lib::asym_decrypt(pair().privateKey, input, key);
  return 0;
}
