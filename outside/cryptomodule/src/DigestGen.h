// TRVi_crypto_digest_gen: SHA-256.
#pragma once

#include "RefCounted.h"
#include "cryptomodule/TRV_interfaces.h"

namespace zph::cryptomodule {

class DigestGen final : public RefCounted<TRVi_crypto_digest_gen, DigestGen> {
 public:
  bool digest(const TRVi_buffer* input, TRVi_buffer* output, const char* algorithm) override;

 private:
  friend class RefCounted<TRVi_crypto_digest_gen, DigestGen>;
  ~DigestGen() = default;
};

}  // namespace zph::cryptomodule
