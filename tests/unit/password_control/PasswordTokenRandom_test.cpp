// The password token as the credential controls get it: salts and IVs from the core service
// in service mode, from the crypto module when the service gives none.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "CryptoModuleInstaller.h"
#include "auth/PasswordEnvelope.h"
#include "authprovider/PasswordChangeHandler.h"
#include "clients/Crypto_lib.h"
#include "unit/core_client/CraftedCore.h"

namespace {

using vyr::zph::base::SecureBuffer;
namespace env = vyr::zph::auth::envelope;

constexpr const char16_t* kCryptoDir = u"C:\\Program Files\\Varnok\\Crypto";

class PasswordTokenRandom : public core_test::CoreClientTest {
 protected:
  void SetUp() override {
    CoreClientTest::SetUp();
    unsetenv("ZPH_FAKE_CRYPTO_MODE");
    Crypto_lib::forget_module_for_testing();
    zph::cryptomodule::CryptoModuleInstaller().install_registered(kCryptoDir, false);
    ikey_.resize(32, false);
    for (size_t i = 0; i < ikey_.size(); ++i) ikey_.at(i) = static_cast<uint8_t>(0xA0 + i);
  }
  void TearDown() override {
    Crypto_lib::forget_module_for_testing();
    CoreClientTest::TearDown();
  }
  SecureBuffer wrap() {
    SecureBuffer envelope;
    vyr::zph::authprovider::makePasswordToken()->wrap(QL_string(u"Secret#2023"), ikey_, envelope);
    return envelope;
  }
  bool opens(const SecureBuffer& envelope) {
    SecureBuffer key;
    vyr::zph::authprovider::makePasswordToken()->unwrap(QL_string(u"Secret#2023"), envelope, key);
    return key.equals(ikey_);
  }
  static std::string field(const SecureBuffer& envelope, size_t offset, size_t length) {
    return std::string(reinterpret_cast<const char*>(envelope.data()) + offset, length);
  }

  SecureBuffer ikey_;
};

TEST_F(PasswordTokenRandom, SaltAndIvComeFromTheCoreServiceInServiceMode) {
  core_test::CraftedCore core;
  std::string served;
  for (int i = 0; i < 32; ++i) served += static_cast<char>(0xC0 + i);
  core.answer_with(core_test::raw_bytes(served));
  const SecureBuffer envelope = wrap();
  // One call for the 32-byte salt, one for the 16-byte IV.
  EXPECT_EQ(core.calls(), 2);
  EXPECT_EQ(core.service_calls(), 2);
  for (const std::u16string& request : core.requests())
    EXPECT_NE(request.find(u"get_random_number"), std::u16string::npos);
  ASSERT_EQ(envelope.size(), 351u);
  EXPECT_EQ(field(envelope, env::kSalt, 32), served);
  EXPECT_EQ(field(envelope, env::kIv, 16), served.substr(0, 16));
  EXPECT_TRUE(opens(envelope));
  // Unwrapping needs no random numbers.
  EXPECT_EQ(core.calls(), 2);
}

TEST_F(PasswordTokenRandom, WhatTheCoreServiceDoesNotGiveComesFromTheCryptoModule) {
  struct Case {
    const char* name;
    core_test::CraftedReply reply;
  } cases[] = {
      {"a failing result", core_test::null_reply(-3)},
      {"a failed call", core_test::failed_call(E_FAIL)},
      {"too few bytes", core_test::raw_bytes(std::string(31, '\x11'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_test::CraftedCore core;
    core.answer_with(c.reply);
    const SecureBuffer first = wrap();
    const SecureBuffer second = wrap();
    // Each draw asks once and falls back at the first refusal.
    EXPECT_EQ(core.service_calls(), 4);
    ASSERT_EQ(first.size(), 351u);
    ASSERT_EQ(second.size(), 351u);
    EXPECT_NE(field(first, env::kSalt, 32), std::string(32, '\0'));
    EXPECT_NE(field(first, env::kSalt, 32), field(second, env::kSalt, 32));
    EXPECT_NE(field(first, env::kIv, 16), field(second, env::kIv, 16));
    EXPECT_TRUE(opens(first));
    EXPECT_TRUE(opens(second));
  }
}

}  // namespace
