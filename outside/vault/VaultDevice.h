// The vault as a device: frames the driver's replies (magic, status, body length, body) to
// the room the caller offered, applies the faults tests queued, and answers the stand-in's
// control requests when they are open. Serves in-process (register_device) and behind
// zph-vaultd.
#pragma once

#include <memory>

#include "VaultStore.h"
#include "platform/devices.h"

namespace zph::vault {

// The controls seed keys and queue faults for any caller of the device, so only a vault
// started for tests opens them; otherwise the control code is unknown, as to the real driver.
enum class TestControls { kRefused, kOpen };

class VaultDevice : public zph::platform::DeviceHandler {
 public:
  VaultDevice(std::shared_ptr<VaultStore> store, TestControls controls)
      : store_(std::move(store)), controls_(controls) {}
  DWORD control(const zph::platform::DeviceRequest& request, std::vector<BYTE>& output) override;
  VaultStore& store() { return *store_; }

 private:
  DWORD driver_request(const zph::platform::DeviceRequest& request, std::vector<BYTE>& output);
  DWORD control_request(const zph::platform::DeviceRequest& request, std::vector<BYTE>& output);

  std::shared_ptr<VaultStore> store_;
  TestControls controls_;
};

}  // namespace zph::vault
