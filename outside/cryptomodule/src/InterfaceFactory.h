// TRVi_interface_factory: makes the module's objects by type name.
#pragma once

#include <atomic>

#include "RefCounted.h"
#include "cryptomodule/TRV_interfaces.h"

namespace zph::cryptomodule {

class InterfaceFactory final : public RefCounted<TRVi_interface_factory, InterfaceFactory> {
 public:
  void shutdown() override;
  TRVi_instance* get_interface(const char* type_name, unsigned flags) override;
  int fips_mode() override;

 private:
  friend class RefCounted<TRVi_interface_factory, InterfaceFactory>;
  ~InterfaceFactory() = default;

  std::atomic<bool> shut_down_{false};
};

// Set by the build: true in the FIPS file.
bool module_is_fips();

}  // namespace zph::cryptomodule
