// A fresh root with the host's core-service classes registered in-process, without a data
// channel unless a test supplies one: the host serves the policy file under the root and
// writes received audit events to its log there.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CoreOperations.h"
#include "CoreServiceRegistration.h"
#include "platform/com.h"
#include "unit/platform_system/fresh_root.h"

class HostCoreService : public FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    operations_ = std::make_unique<zph::host::CoreOperations>(dataChannel());
    registration_ = std::make_unique<zph::host::CoreServiceRegistration>(*operations_);
    ASSERT_EQ(registration_->result(), S_OK);
  }
  void TearDown() override {
    registration_.reset();
    operations_.reset();
    CoUninitialize();
    FreshRoot::TearDown();
  }
  // Where the core service forwards the data channel; it must outlive TearDown.
  virtual zph::host::DcForwarder& dataChannel() { return forwarder_; }

 private:
  class NoDataChannel : public zph::host::DcForwarder {
   public:
    int32_t dc_request(const std::u16string&, const std::string&, int64_t, const std::u16string&,
                       const std::u16string&) override {
      return E_FAIL;
    }
    int32_t get_dc_response(int64_t, std::string&) override { return E_FAIL; }
  };

  NoDataChannel forwarder_;
  std::unique_ptr<zph::host::CoreOperations> operations_;
  std::unique_ptr<zph::host::CoreServiceRegistration> registration_;
};
