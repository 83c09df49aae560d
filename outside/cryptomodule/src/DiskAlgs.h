// TRVi_crypto_disk_algs: the table of disk algorithms; the module has one, 0x12.
#pragma once

#include "RefCounted.h"
#include "cryptomodule/TRV_interfaces.h"

namespace zph::cryptomodule {

class DiskAlgs final : public RefCounted<TRVi_crypto_disk_algs, DiskAlgs> {
 public:
  unsigned count() override;
  int enumerate(unsigned index, TRV_disk_alg_descriptor* descriptor) override;

 private:
  friend class RefCounted<TRVi_crypto_disk_algs, DiskAlgs>;
  ~DiskAlgs() = default;
};

}  // namespace zph::cryptomodule
