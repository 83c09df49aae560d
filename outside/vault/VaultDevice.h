// The vault as a device: frames the driver's replies (magic, status, body length, body) to
// the room the caller offered, applies the faults tests queued, and answers the stand-in's
// control requests. Serves in-process (register_device) and behind zph-vaultd.
#pragma once

#include <memory>

#include "VaultStore.h"
#include "platform/devices.h"

namespace zph::vault {

class VaultDevice : public zph::platform::DeviceHandler {
 public:
  explicit VaultDevice(std::shared_ptr<VaultStore> store) : store_(std::move(store)) {}
  DWORD control(const zph::platform::DeviceRequest& request, std::vector<BYTE>& output) override;
  VaultStore& store() { return *store_; }

 private:
  DWORD driver_request(const zph::platform::DeviceRequest& request, std::vector<BYTE>& output);
  DWORD control_request(const zph::platform::DeviceRequest& request, std::vector<BYTE>& output);

  std::shared_ptr<VaultStore> store_;
};

}  // namespace zph::vault
