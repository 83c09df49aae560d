// Drives the vault stand-in's control request through the device, in-process or through
// zph-vaultd alike: seed keys and single-sign-on records, queue faults, read its state.
#pragma once

#include <optional>
#include <string>

#include "VaultStore.h"
#include "VaultWire.h"
#include "platform/win32.h"

namespace zph::vault {

class VaultControlClient {
 public:
  VaultControlClient();  // opens the vault device
  ~VaultControlClient();
  VaultControlClient(const VaultControlClient&) = delete;
  VaultControlClient& operator=(const VaultControlClient&) = delete;

  bool is_open() const;
  // Each answers ERROR_SUCCESS or the device's error.
  DWORD seed_key(const VaultKey& key, uint32_t* status = nullptr);
  DWORD seed_sso(const SsoRecord& record);
  DWORD push_fault(const VaultFault& fault);
  DWORD set_locked_access(const std::optional<std::u16string>& sid, uint32_t value);
  DWORD set_explicit_success(bool on);
  DWORD query(VaultState* state);
  DWORD reset();

 private:
  DWORD send(uint32_t op, const WireWriter& fields, SecretBytes* reply);

  HANDLE handle_;
};

}  // namespace zph::vault
