// TRVi_crypto_pkcs5_hash_gen: PBKDF2 with HMAC-SHA-256 over the fixed parameter block.
#pragma once

#include "RefCounted.h"
#include "cryptomodule/TRV_interfaces.h"

namespace zph::cryptomodule {

class Pkcs5HashGen final : public RefCounted<TRVi_crypto_pkcs5_hash_gen, Pkcs5HashGen> {
 public:
  bool generate(const TRVi_buffer* password, TRV_pkcs5_params* params) override;

 private:
  friend class RefCounted<TRVi_crypto_pkcs5_hash_gen, Pkcs5HashGen>;
  ~Pkcs5HashGen() = default;
};

}  // namespace zph::cryptomodule
