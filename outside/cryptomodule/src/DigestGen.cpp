#include "DigestGen.h"

#include <openssl/evp.h>

#include <cstring>

#include "Buffer.h"
#include "SecureBytes.h"

namespace zph::cryptomodule {

bool DigestGen::digest(const TRVi_buffer* input, TRVi_buffer* output, const char* algorithm) {
  if (output == nullptr || algorithm == nullptr) return false;
  if (std::strcmp(algorithm, TRV_ALG_NAME_SHA256) != 0) return false;
  SecureBytes data;
  if (!read_buffer(input, data)) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  ScopedCleanse wipe(md, sizeof md);
  unsigned int md_length = 0;
  if (EVP_Digest(data.data(), data.size(), md, &md_length, EVP_sha256(), nullptr) != 1) {
    return false;
  }
  return output->set(md, md_length);
}

}  // namespace zph::cryptomodule
