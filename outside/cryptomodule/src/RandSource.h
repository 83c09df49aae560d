// TRVi_rand_source: bytes from OpenSSL's default random generator.
#pragma once

#include "RefCounted.h"
#include "cryptomodule/TRV_interfaces.h"

namespace zph::cryptomodule {

class RandSource final : public RefCounted<TRVi_rand_source, RandSource> {
 public:
  bool generate(unsigned length, uint8_t* out) override;

 private:
  friend class RefCounted<TRVi_rand_source, RandSource>;
  ~RandSource() = default;
};

}  // namespace zph::cryptomodule
