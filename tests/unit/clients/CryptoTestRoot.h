// A fresh ZPH_ROOT per test, with the crypto module installed and registered, and the
// client's module state forgotten so that the test's own module is the one loaded.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "CryptoModuleInstaller.h"
#include "clients/Crypto_lib.h"
#include "unit/platform_system/fresh_root.h"

namespace zph::test {

constexpr const char16_t* kCryptoInstallDir = u"C:\\Program Files\\Varnok\\Crypto";

class CryptoTestRoot : public FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    unsetenv("ZPH_FAKE_CRYPTO_MODE");
    Crypto_lib::forget_module_for_testing();
  }
  void TearDown() override {
    Crypto_lib::forget_module_for_testing();
    unsetenv("ZPH_FAKE_CRYPTO_MODE");
    FreshRoot::TearDown();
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
};

}  // namespace zph::test
