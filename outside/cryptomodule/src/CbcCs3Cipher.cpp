#include "CbcCs3Cipher.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "OpenSslHandles.h"
#include "SecureBytes.h"

namespace zph::cryptomodule {

namespace {

const EVP_CIPHER* aes256_cbc_cts() {
  static const EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-CBC-CTS", nullptr));
  return cipher.get();
}

}  // namespace

bool cbc_cs3_crypt(bool encrypt, const uint8_t (&key)[kCs3KeyLength],
                   const uint8_t (&iv)[kCs3BlockSize], const uint8_t* input, uint8_t* output,
                   size_t length) {
  if (length < kCs3BlockSize || length > INT_MAX) return false;
  const EVP_CIPHER* cipher = aes256_cbc_cts();
  if (cipher == nullptr) return false;
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  char mode[] = "CS3";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, mode, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, encrypt ? 1 : 0, params) != 1) return false;
  // The whole message goes through one update: the stealing needs the last two blocks.
  SecureBytes result(length);
  int written = 0;
  if (EVP_CipherUpdate(ctx.get(), result.data(), &written, input, static_cast<int>(length)) != 1 ||
      static_cast<size_t>(written) != length) {
    return false;
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), result.data() + written, &tail) != 1 || tail != 0) {
    return false;
  }
  std::memmove(output, result.data(), length);
  return true;
}

}  // namespace zph::cryptomodule
