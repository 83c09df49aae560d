// The key manager's sequences against the vault stand-in: which keys load, which stay, and
// what a failing driver does to each answer.
#include "authprovider/KeyManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "KeyManagerTestSupport.h"
#include "base/SystemHelpers.h"
#include "platform/devices.h"
#include "platform/files.h"
#include "platform/identity.h"

namespace zph::keymanager::test {
namespace {

using vyr::zph::authprovider::isKeyStatusUsable;
using Keys = std::vector<Listed>;

class KeyManagerTest : public KeyManagerFixture {};

TEST_F(KeyManagerTest, LoadsOnlyTheUsableKeys) {
  int64_t now = vyr::zph::base::currentTimeMillis();
  KeySpec rsa{1};
  rsa.algorithm = pb::Envelope::RSA;
  KeySpec undecryptable{2};
  undecryptable.emptyEnvelope = true;
  KeySpec unparsable{3};
  unparsable.plaintext = std::string(32, '\xFF');
  KeySpec expiredStatus{4};
  expiredStatus.status = "FAILED_EXPIRED";
  KeySpec inactive{5};
  inactive.status = "FAILED_INACTIVE";
  KeySpec lowerCaseStatus{6};
  lowerCaseStatus.status = "failed_expired";
  KeySpec expiredHourAgo{7};
  expiredHourAgo.expiry = now - 3600 * 1000;
  KeySpec expiresInAnHour{8};
  expiresInAnHour.expiry = now + 3600 * 1000;
  KeySpec badGuid{9};
  badGuid.guid = "not a GUID";
  KeySpec plain{10};
  plain.userkey = true;
  plain.secret = std::string("\x00\x01\xFE", 3) + std::string(29, '\x7A');
  std::string keys = makeKeys({rsa, undecryptable, unparsable, expiredStatus, inactive,
                               lowerCaseStatus, expiredHourAgo, expiresInAnHour, badGuid, plain},
                              k_);

  EXPECT_TRUE(manager_.loadKeys(k_, keys, 1));
  EXPECT_EQ(vaultKeys(), (Keys{ours(6, u"1"), ours(8, u"1"), ours(10, u"1")}));

  JX_encryption_keys loaded;
  ASSERT_EQ(NK_vault_driver_com().save_bkeys(loaded), 0);
  const JX_encryption_key& last = loaded.back();
  const uint8_t* secret = nullptr;
  unsigned length = 0;
  ASSERT_TRUE(last.get_secret(&secret, &length));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(secret), length), plain.secret);
  const WCHAR* name = nullptr;
  ASSERT_TRUE(last.get_name(&name));
  EXPECT_EQ(std::u16string(name), u"Key 10 \u00E4");
  EXPECT_EQ(last.is_user_personal_key(), 1);
  EXPECT_EQ(loaded.front().is_user_personal_key(), 0);
}

TEST_F(KeyManagerTest, EachCredentialReplacesItsOwnKeysAndKeepsTheOthers) {
  seedForeignKey(50);
  ASSERT_TRUE(manager_.loadKeys(k_, makeKeys({{1}, {2}}, k_), 1));  // password
  ASSERT_TRUE(manager_.loadKeys(k_, makeKeys({{3}}, k_), 2));       // smartcard
  EXPECT_EQ(vaultKeys(),
            (Keys{{50, u"Other Provider", u"1"}, ours(1, u"1"), ours(2, u"1"), ours(3, u"2")}));
  ASSERT_TRUE(manager_.loadKeys(k_, makeKeys({{4}}, k_), 1));  // the password again
  EXPECT_EQ(vaultKeys(), (Keys{{50, u"Other Provider", u"1"}, ours(3, u"2"), ours(4, u"1")}));
}

TEST_F(KeyManagerTest, KeysThatDoNotParseLeaveTheVaultUntouched) {
  ASSERT_TRUE(manager_.loadKeys(k_, makeKeys({{1}}, k_), 1));
  zph::vault::VaultFault fault;
  fault.kind = zph::vault::FaultKind::kHeaderStatus;
  fault.value = 0xC0000001;
  ASSERT_EQ(control().push_fault(fault), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(manager_.loadKeys(k_, "\xFF\xFF not a message", 1));
  zph::vault::VaultState state;
  ASSERT_EQ(control().query(&state), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(state.faults, 1u);  // no request reached the driver
  EXPECT_EQ(state.keys, 1u);
}

TEST_F(KeyManagerTest, NoKeysUnloadsThisSystemsKeysAndAnswersTrue) {
  seedForeignKey(50);
  ASSERT_TRUE(manager_.loadKeys(k_, makeKeys({{1}}, k_), 1));
  EXPECT_TRUE(manager_.loadKeys(k_, makeKeys({}, k_), 1));
  EXPECT_EQ(vaultKeys(), (Keys{{50, u"Other Provider", u"1"}}));
}

JX_encryption_key keyNumbered(int n) {
  JX_encryption_key key;
  GUID g = guidOf(n);
  key.set_key_id(JX_key_id(&g, u"ZPH Auth Provider", u"1"));
  key.set_algorithm(u"QL1F", 256);
  key.set_secret(reinterpret_cast<const uint8_t*>("abc"), 3);
  key.set_name(u"K");
  return key;
}

TEST_F(KeyManagerTest, LoadKeyJudgesTheReplyStatus) {
  struct Case {
    const char* name;
    zph::vault::FaultKind kind;
    uint32_t value;
    bool result;
  };
  const Case cases[] = {
      {"loaded", zph::vault::FaultKind::kLengthDelta, 0, true},
      {"already loaded in field 0", zph::vault::FaultKind::kReplyStatus, 0xC000022B, true},
      {"already loaded in the header", zph::vault::FaultKind::kHeaderStatus, 0xC000022B, false},
      {"refused", zph::vault::FaultKind::kReplyStatus, 0xC0000001, false},
      {"status 0 in field 0", zph::vault::FaultKind::kReplyStatus, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zph::vault::VaultFault fault;
    fault.kind = c.kind;
    fault.value = c.value;
    fault.operation = 4;
    ASSERT_EQ(control().push_fault(fault), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(manager_.loadKey(keyNumbered(1)), c.result);
    ASSERT_TRUE(manager_.unloadAllKeys());
  }
  // The real already-loaded answer of the stand-in.
  ASSERT_TRUE(manager_.loadKey(keyNumbered(1)));
  EXPECT_TRUE(manager_.loadKey(keyNumbered(1)));
}

TEST_F(KeyManagerTest, UnloadKeyMatchesTheGuidInAnyFormAndReloadsTheOthers) {
  seedForeignKey(50);
  ASSERT_TRUE(manager_.loadKeys(k_, makeKeys({{1}, {2}, {3}}, k_), 1));
  std::string lower = guidText(2);
  for (char& c : lower) c = static_cast<char>(tolower(c));
  std::u16string text(lower.begin(), lower.end());
  EXPECT_TRUE(manager_.unloadKey(text.c_str()));
  EXPECT_EQ(vaultKeys(), (Keys{{50, u"Other Provider", u"1"}, ours(1, u"1"), ours(3, u"1")}));

  std::u16string bare(text.begin() + 1, text.end() - 1);  // key 2 is gone: nothing to remove
  EXPECT_TRUE(manager_.unloadKey(bare.c_str()));
  EXPECT_EQ(vaultKeys().size(), 3u);
}

TEST_F(KeyManagerTest, UnloadKeyIsFalseWhenTheKeyStaysOrCannotBeNamed) {
  seedForeignKey(50);
  ASSERT_TRUE(manager_.loadKeys(k_, makeKeys({{1}}, k_), 1));
  std::string foreign = guidText(50);
  std::u16string text(foreign.begin(), foreign.end());
  EXPECT_FALSE(manager_.unloadKey(text.c_str()));  // another component's key survives
  EXPECT_EQ(vaultKeys().size(), 2u);
  EXPECT_FALSE(manager_.unloadKey(u"{not-a-guid}"));
  EXPECT_FALSE(manager_.unloadKey(nullptr));
  EXPECT_EQ(vaultKeys().size(), 2u);
}

TEST_F(KeyManagerTest, UnloadKeyAfterAFailedListingChangesNothing) {
  ASSERT_TRUE(manager_.loadKeys(k_, makeKeys({{1}, {2}}, k_), 1));
  std::string g = guidText(1);
  std::u16string text(g.begin(), g.end());
  struct Case {
    zph::vault::FaultKind kind;
    uint32_t value;
    zph::vault::SecretBytes body;
  };
  const Case cases[] = {
      {zph::vault::FaultKind::kReplaceBody, 0, {0x12, 0x7F}},  // runs past the end
      {zph::vault::FaultKind::kReplaceBody,
       0,
       {0x12, 0x02, 0x18, 0x01}},  // a record without its GUID
      {zph::vault::FaultKind::kHeaderStatus, 0xC0000001, {}},
      {zph::vault::FaultKind::kReplyStatus, 0xC0000001, {}},
  };
  for (const Case& c : cases) {
    zph::vault::VaultFault fault;
    fault.kind = c.kind;
    fault.value = c.value;
    fault.operation = 8;
    fault.body = c.body;
    ASSERT_EQ(control().push_fault(fault), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(manager_.unloadKey(text.c_str()));
    EXPECT_EQ(vaultKeys().size(), 2u);
  }
}

// A driver may write status 0 into every reply; success is judged by the sign of the answer.
TEST_F(KeyManagerTest, UnloadsJudgeTheVaultAnswerBySign) {
  struct Case {
    const char* name;
    bool one;  // unloadKey (key 2) rather than unloadAllKeys
    bool explicitSuccess;
    zph::vault::FaultKind kind;  // on the unload request; kLengthDelta 0: no change
    uint32_t value;
    bool result;
    Keys left;
  };
  const Keys all{{50, u"Other Provider", u"1"}, ours(1, u"1"), ours(2, u"1")};
  const Keys foreign{{50, u"Other Provider", u"1"}};
  const Keys withoutTwo{{50, u"Other Provider", u"1"}, ours(1, u"1")};
  using zph::vault::FaultKind;
  const Case cases[] = {
      {"all, status absent", false, false, FaultKind::kLengthDelta, 0, true, foreign},
      {"all, status 0 written", false, true, FaultKind::kLengthDelta, 0, true, foreign},
      {"all, refused in field 0", false, true, FaultKind::kReplyStatus, 0xC0000001, false, all},
      {"all, refused in the header", false, true, FaultKind::kHeaderStatus, 0xC0000001, false, all},
      {"one, status absent", true, false, FaultKind::kLengthDelta, 0, true, withoutTwo},
      {"one, status 0 written", true, true, FaultKind::kLengthDelta, 0, true, withoutTwo},
      {"one, refused in field 0", true, true, FaultKind::kReplyStatus, 0xC0000001, false, all},
      {"one, refused in the header", true, true, FaultKind::kHeaderStatus, 0xC0000001, false, all},
  };
  seedForeignKey(50);
  std::string g = guidText(2);
  std::u16string two(g.begin(), g.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(control().set_explicit_success(false), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(manager_.loadKeys(k_, makeKeys({{1}, {2}}, k_), 1));
    ASSERT_EQ(vaultKeys(), all);
    ASSERT_EQ(control().set_explicit_success(c.explicitSuccess), static_cast<DWORD>(ERROR_SUCCESS));
    zph::vault::VaultFault fault;
    fault.kind = c.kind;
    fault.value = c.value;
    fault.operation = 9;
    ASSERT_EQ(control().push_fault(fault), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(c.one ? manager_.unloadKey(two.c_str()) : manager_.unloadAllKeys(), c.result);
    EXPECT_EQ(vaultKeys(), c.left);
  }
}

TEST_F(KeyManagerTest, IsKeyLoadedComparesOnlyTheGuid) {
  seedForeignKey(50);
  GUID g = guidOf(50);
  EXPECT_TRUE(manager_.isKeyLoaded(JX_key_id(&g, u"ZPH Auth Provider", u"2")));
  GUID other = guidOf(51);
  EXPECT_FALSE(manager_.isKeyLoaded(JX_key_id(&other, nullptr, nullptr)));
}

TEST_F(KeyManagerTest, CountsTheKeysOfAnAccount) {
  ASSERT_TRUE(zph::platform::add_account({u"S-1-5-21-1-2-3-1001", u"DOM", u"alice"}));
  ASSERT_TRUE(manager_.loadKeys(k_, makeKeys({{1}, {2}}, k_), 1));
  EXPECT_EQ(manager_.getUserLoadedKeyCount(u"DOM\\alice"), 2);
  EXPECT_EQ(manager_.getUserLoadedKeyCount(nullptr), 0);
  zph::vault::VaultFault fault;
  fault.kind = zph::vault::FaultKind::kReplyStatus;
  fault.value = 0xC0000001;
  ASSERT_EQ(control().push_fault(fault), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(manager_.getUserLoadedKeyCount(u"DOM\\alice"), 0);
}

// The vault's opens counted: the stand-in's device behind an opener that counts each handle.
class KeyManagerClientsTest : public KeyManagerTest {
 protected:
  void SetUp() override {
    KeyManagerTest::SetUp();
    auto device =
        std::make_shared<zph::vault::VaultDevice>(store_, zph::vault::TestControls::kOpen);
    zph::platform::register_device_opener(
        zph::vault::kDeviceName,
        [this, device](const std::u16string&, DWORD, DWORD, DWORD,
                       DWORD*) -> std::shared_ptr<zph::platform::KernelObject> {
          ++opens_;
          return std::make_shared<zph::platform::DeviceObject>(device);
        });
  }

  std::shared_ptr<zph::vault::VaultStore> store_ = std::make_shared<zph::vault::VaultStore>();
  std::atomic<int> opens_{0};
};

// Each operation, list-unload-reload sequences included, is one client and so one open.
TEST_F(KeyManagerClientsTest, EachOperationOpensTheVaultOnce) {
  ASSERT_TRUE(zph::platform::add_account({u"S-1-5-21-1-2-3-1001", u"DOM", u"alice"}));
  seedForeignKey(50);
  const std::string two = guidText(2);
  const std::u16string twoText(two.begin(), two.end());
  GUID one = guidOf(1);
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"loadKeys",
       [&] {
         EXPECT_TRUE(manager_.loadKeys(k_, makeKeys({{1}, {2}, {3}}, k_), 1));
       }},
      {"loadKeys of a second credential",
       [&] {
         EXPECT_TRUE(manager_.loadKeys(k_, makeKeys({{4}, {5}}, k_), 2));
       }},
      {"unloadKey", [&] { EXPECT_TRUE(manager_.unloadKey(twoText.c_str())); }},
      {"loadKey", [&] { EXPECT_TRUE(manager_.loadKey(keyNumbered(6))); }},
      {"isKeyLoaded",
       [&] { EXPECT_TRUE(manager_.isKeyLoaded(JX_key_id(&one, nullptr, nullptr))); }},
      {"getUserLoadedKeyCount",
       [&] { EXPECT_EQ(manager_.getUserLoadedKeyCount(u"DOM\\alice"), 6); }},
      {"unloadAllKeys", [&] { EXPECT_TRUE(manager_.unloadAllKeys()); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    const int before = opens_;
    operation();
    EXPECT_EQ(opens_ - before, 1);
  }
  EXPECT_EQ(vaultKeys(), (Keys{{50, u"Other Provider", u"1"}}));
}

TEST(KeyStatus, OnlyTheTwoExactFailureTextsAreUnusable) {
  EXPECT_FALSE(isKeyStatusUsable("FAILED_INACTIVE"));
  EXPECT_FALSE(isKeyStatusUsable("FAILED_EXPIRED"));
  EXPECT_TRUE(isKeyStatusUsable("failed_expired"));
  EXPECT_TRUE(isKeyStatusUsable("FAILED_EXPIRED "));
  EXPECT_TRUE(isKeyStatusUsable(std::string("FAILED_EXPIRED\0", 15)));
  EXPECT_TRUE(isKeyStatusUsable(""));
}

}  // namespace
}  // namespace zph::keymanager::test
