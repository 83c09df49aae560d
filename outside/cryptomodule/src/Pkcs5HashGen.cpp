#include "Pkcs5HashGen.h"

#include <openssl/evp.h>

#include <algorithm>

#include "Buffer.h"
#include "SecureBytes.h"

namespace zph::cryptomodule {

namespace {
constexpr uint32_t kMaxKeyLength = sizeof(TRV_pkcs5_params::key);
}

bool Pkcs5HashGen::generate(const TRVi_buffer* password, TRV_pkcs5_params* params) {
  if (params == nullptr) return false;
  // The outputs are cleared first, so a refused call leaves no earlier key behind.
  OPENSSL_cleanse(params->key, sizeof params->key);
  params->result = 0;
  if (params->key_length < 1 || params->key_length > kMaxKeyLength) return false;
  if (params->iterations < 1) return false;
  SecureBytes secret;
  if (!read_buffer(password, secret)) return false;

  uint8_t derived[kMaxKeyLength];
  ScopedCleanse wipe(derived, sizeof derived);
  const char* pass = reinterpret_cast<const char*>(secret.data());
  if (PKCS5_PBKDF2_HMAC(secret.empty() ? "" : pass, static_cast<int>(secret.size()), params->salt,
                        sizeof params->salt, params->iterations, EVP_sha256(),
                        static_cast<int>(params->key_length), derived) != 1) {
    return false;
  }
  std::copy(derived, derived + params->key_length, params->key);
  params->result = TRV_PKCS5_RESULT_PBKDF2_HMAC_SHA256;
  return true;
}

}  // namespace zph::cryptomodule
