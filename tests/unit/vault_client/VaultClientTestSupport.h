// Shared by the vault client tests: the vault tests' byte helpers and fresh root, a scripted device
// that records each request and answers crafted replies, and the vault stand-in registered
// in-process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VaultDevice.h"
#include "VaultProtocol.h"
#include "VaultStore.h"
#include "platform/devices.h"
#include "platform/settings.h"
#include "unit/vault/VaultTestSupport.h"

namespace zph::vaultclient::test {

using zph::vault::test::Bytes;
using zph::vault::test::cat;
using zph::vault::test::ld;
using zph::vault::test::TempRoot;
using zph::vault::test::text;

inline Bytes u32le(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// A reply as the driver frames it; length is the header's body length.
inline Bytes frame(uint32_t status, uint32_t length, const Bytes& body = {}) {
  return cat({u32le(0xCAFEBEEF), u32le(0), u32le(status), u32le(length), body});
}
inline Bytes frame(const Bytes& body) { return frame(0, static_cast<uint32_t>(body.size()), body); }

// Answers each request with the next scripted reply (an empty reply once they run out) and
// keeps the requests.
class ScriptedDevice : public zph::platform::DeviceHandler {
 public:
  struct Request {
    Bytes input;
    DWORD room = 0;
  };
  void push(Bytes reply) {
    std::lock_guard<std::mutex> guard(lock_);
    replies_.push_back(std::move(reply));
  }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  DWORD control(const zph::platform::DeviceRequest& request, std::vector<BYTE>& output) override {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back({Bytes(request.input.begin(), request.input.end()), request.output_room});
    output.clear();
    if (!replies_.empty()) {
      output.assign(replies_.front().begin(), replies_.front().end());
      replies_.pop_front();
    }
    return ERROR_SUCCESS;
  }

 private:
  mutable std::mutex lock_;
  std::deque<Bytes> replies_;
  std::vector<Request> requests_;
};

// The vault stand-in as this process's vault device.
class StandInVault {
 public:
  StandInVault() {
    zph::platform::register_device(
        zph::vault::kDeviceName,
        std::make_shared<zph::vault::VaultDevice>(store_, zph::vault::TestControls::kOpen));
  }
  ~StandInVault() { zph::platform::unregister_device(zph::vault::kDeviceName); }
  zph::vault::VaultStore& store() { return *store_; }

 private:
  std::shared_ptr<zph::vault::VaultStore> store_ = std::make_shared<zph::vault::VaultStore>();
};

}  // namespace zph::vaultclient::test
