// A fresh ZPH_ROOT per test, with the crypto module installed and registered, and the
// client's module state forgotten so that the test's own module is the one loaded.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "CryptoModuleInstaller.h"
#include "clients/Crypto_lib.h"
#include "platform/settings.h"

namespace zph::test {

constexpr const char16_t* kCryptoInstallDir = u"C:\\Program Files\\Varnok\\Crypto";

class CryptoTestRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zph-crypto-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("ZPH_ROOT", root_.c_str(), 1);
    zph::platform::reset_root();
    unsetenv("ZPH_FAKE_CRYPTO_MODE");
    Crypto_lib::forget_module_for_testing();
  }
  void TearDown() override {
    Crypto_lib::forget_module_for_testing();
    unsetenv("ZPH_FAKE_CRYPTO_MODE");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The real module, as the demo installs it.
  void installModule(bool fips = false) {
    zph::cryptomodule::CryptoModuleInstaller().install_registered(kCryptoInstallDir, fips);
  }
#ifdef ZPH_TEST_FAKE_CRYPTO_MODULE
  // The misbehaving module of fake_module/ under both file names.
  void installFakeModule() {
    zph::cryptomodule::CryptoModuleInstaller(ZPH_TEST_FAKE_CRYPTO_MODULE,
                                             ZPH_TEST_FAKE_CRYPTO_MODULE)
        .install_registered(kCryptoInstallDir, false);
  }
#endif
  std::string installPath() const { return root_ + "/C/Program Files/Varnok/Crypto"; }

  std::string root_;
};

}  // namespace zph::test
