// Each operation's request bytes and reply reading, against crafted replies and against the
// vault stand-in (its fault injection through the control client).
#include "clients/NK_vault_driver_com.h"

#include <gtest/gtest.h>

#include <functional>

#include "VaultClientTestSupport.h"
#include "VaultControlClient.h"
#include "clients/NK_sso_data.h"
#include "platform/identity.h"

namespace zph::vaultclient::test {
namespace {

constexpr int32_t kAlreadyLoaded = static_cast<int32_t>(0xD000022Bu);
const GUID kGuid = {0x9670BF2B, 0xDAB0, 0x4198, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x01}};
const Bytes kGuidBytes = {0x2B, 0xBF, 0x70, 0x96, 0xB0, 0xDA, 0x98, 0x41,
                          0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x01};

GUID guidEndingIn(uint8_t last) {
  GUID g = kGuid;
  g.Data4[7] = last;
  return g;
}

Bytes guidBytesEndingIn(uint8_t last) {
  Bytes b = kGuidBytes;
  b[15] = last;
  return b;
}

JX_encryption_key makeKey(uint8_t last, const char16_t* context = u"1") {
  JX_encryption_key key;
  GUID guid = guidEndingIn(last);
  key.set_key_id(JX_key_id(&guid, u"ZPH Auth Provider", context));
  key.set_algorithm(u"QL1F", 256);
  const uint8_t secret[4] = {1, 2, 3, last};
  key.set_secret(secret, sizeof(secret));
  key.set_name(u"Key");
  key.set_user_personal_key(1);
  return key;
}

GUID guidOf(const JX_encryption_key& key) {
  const GUID* guid = key.get_guid();
  return guid != nullptr ? *guid : GUID{};
}

std::u16string nameOf(const JX_encryption_key& key) {
  const WCHAR* name = nullptr;
  return key.get_name(&name) ? name : u"(none)";
}

std::u16string contextOf(const JX_encryption_key& key) {
  const JX_key_id* id = nullptr;
  const WCHAR* text = nullptr;
  return key.get_key_id(&id) && id->get_key_context(&text) ? text : u"(none)";
}

std::u16string providerOf(const JX_encryption_key& key) {
  const JX_key_id* id = nullptr;
  const WCHAR* text = nullptr;
  return key.get_key_id(&id) && id->get_provider_id(&text) ? text : u"(none)";
}

Bytes secretOf(const JX_encryption_key& key) {
  const uint8_t* bytes = nullptr;
  unsigned length = 0;
  if (!key.get_secret(&bytes, &length) || bytes == nullptr) return {};
  return Bytes(bytes, bytes + length);
}

Bytes bodyOf(const ScriptedDevice::Request& r) {
  return Bytes(r.input.begin() + 16, r.input.end());
}

class ScriptedClientTest : public ::testing::Test {
 protected:
  void SetUp() override { zph::platform::register_device(u"VyrQOLMV", device_); }
  void TearDown() override { zph::platform::unregister_device(u"VyrQOLMV"); }

  TempRoot root_;
  std::shared_ptr<ScriptedDevice> device_ = std::make_shared<ScriptedDevice>();
};

TEST_F(ScriptedClientTest, EachOperationWritesItsFieldsAfterTheOperationCode) {
  struct Case {
    const char* name;
    std::function<int32_t(NK_vault_driver_com&)> op;
    Bytes body;
  };
  const JX_encryption_key key = makeKey(1);
  const Bytes record = cat({{0x18, 0x1F},
                            ld(0x42, {1, 2, 3, 1}),
                            ld(0x12, kGuidBytes),
                            ld(0x22, text("ZPH Auth Provider")),
                            ld(0x2A, text("1")),
                            ld(0x32, text("Key")),
                            {0x38, 0x01}});
  const Case cases[] = {
      {"load_bkey", [&](NK_vault_driver_com& c) { return c.load_bkey(key, nullptr, 1); },
       cat({{0x08, 0x04}, record, {0x50, 0x01}})},
      {"send_op5", [](NK_vault_driver_com& c) { return c.send_op5(); }, {0x08, 0x05}},
      {"unload_lkey", [](NK_vault_driver_com& c) { return c.unload_lkey(kGuid); },
       cat({{0x08, 0x06}, ld(0x12, kGuidBytes)})},
      {"load_lkey", [&](NK_vault_driver_com& c) { return c.load_lkey(&key); },
       cat({{0x08, 0x07}, record})},
      {"unload_user_bkeys",
       [](NK_vault_driver_com& c) { return c.unload_user_bkeys(nullptr); },
       {0x08, 0x09}},
      {"unload_user_bkeys with a SID",
       [](NK_vault_driver_com& c) { return c.unload_user_bkeys("S-1-\xE9"); },
       cat({{0x08, 0x09}, ld(0x4A, {'S', '-', '1', '-', 0xC3, 0xA9})})},
      {"set_locked_state",
       [](NK_vault_driver_com& c) { return c.set_locked_state(1); },
       {0x08, 0x0C, 0x70, 0x01}},
      {"remove_sso_data",
       [](NK_vault_driver_com& c) { return c.remove_sso_data(nullptr); },
       {0x08, 0x0F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = device_->requests().size();
    device_->push(frame({}));
    NK_vault_driver_com client;
    EXPECT_EQ(c.op(client), 0);
    auto requests = device_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(bodyOf(requests.back()), c.body);
  }
}

TEST_F(ScriptedClientTest, KeysThatCannotBeWrittenAreRefusedWithoutSending) {
  JX_encryption_key noId = makeKey(1);
  noId.set_key_id(JX_key_id(&JX_key_id::kNullId, nullptr, nullptr));
  JX_encryption_key noAlgorithm = makeKey(1);
  noAlgorithm.set_algorithm(u"AES", 256);
  JX_encryption_key noSecret = makeKey(1);
  noSecret.clear_secret();
  JX_encryption_key noKeyId;
  noKeyId.set_algorithm(u"QL1F", 256);
  noKeyId.set_secret(reinterpret_cast<const uint8_t*>("s"), 1);
  NK_vault_driver_com client;
  for (const JX_encryption_key* key : {&noId, &noAlgorithm, &noSecret, &noKeyId}) {
    int32_t status = 0;
    EXPECT_EQ(client.load_bkey(*key, &status, 1), E_INVALIDARG);
    EXPECT_EQ(status, E_INVALIDARG);
    EXPECT_EQ(client.load_lkey(key), E_INVALIDARG);
  }
  EXPECT_EQ(client.load_lkey(nullptr), E_INVALIDARG);
  EXPECT_TRUE(device_->requests().empty());
}

TEST_F(ScriptedClientTest, OptionalTextsAreLeftOutWhenAbsent) {
  JX_encryption_key key;
  key.set_key_id(JX_key_id(&kGuid, nullptr, nullptr));
  key.set_algorithm(u"QL1F", 256);
  const uint8_t secret[4] = {1, 2, 3, 1};
  key.set_secret(secret, sizeof(secret));
  device_->push(frame({}));
  NK_vault_driver_com client;
  EXPECT_EQ(client.load_bkey(key, nullptr, 1), 0);
  EXPECT_EQ(bodyOf(device_->requests().at(0)), cat({{0x08, 0x04, 0x18, 0x1F},
                                                    ld(0x42, {1, 2, 3, 1}),
                                                    ld(0x12, kGuidBytes),
                                                    {0x38, 0x00, 0x50, 0x01}}));
}

Bytes listedRecord(const Bytes& guid, uint8_t secretByte) {
  return ld(0x12, cat({ld(0x12, guid),
                       {0x18, 0x1F},
                       ld(0x22, text("ZPH Auth Provider")),
                       ld(0x2A, text("2")),
                       ld(0x32, text("K")),
                       {0x38, 0x01},
                       ld(0x42, {secretByte})}));
}

TEST_F(ScriptedClientTest, ListingStopsAtABadRecordKeepingTheKeysBeforeIt) {
  Bytes guid15 = guidBytesEndingIn(3);
  guid15.pop_back();
  struct Case {
    const char* name;
    Bytes badRecord;
    int32_t result;
  };
  const Case cases[] = {
      {"15-byte GUID", listedRecord(guid15, 3), static_cast<int32_t>(0xD0000023u)},
      {"no secret", ld(0x12, cat({ld(0x12, guidBytesEndingIn(3)), {0x18, 0x1F}})),
       static_cast<int32_t>(0xD0000225u)},
      {"no algorithm", ld(0x12, cat({ld(0x12, guidBytesEndingIn(3)), ld(0x42, {1})})),
       static_cast<int32_t>(0xD0000225u)},
      {"record as a varint", {0x10, 0x01}, static_cast<int32_t>(0xD000A083u)},
      {"name not UTF-8",
       ld(0x12,
          cat({ld(0x12, guidBytesEndingIn(3)), {0x18, 0x1F}, ld(0x32, {0xFF}), ld(0x42, {1})})),
       static_cast<int32_t>(0xD000A083u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_->push(frame(cat({listedRecord(guidBytesEndingIn(1), 0xA1),
                             {0x60, 0x07},
                             listedRecord(guidBytesEndingIn(2), 0xA2),
                             c.badRecord,
                             listedRecord(guidBytesEndingIn(4), 0xA4)})));
    NK_vault_driver_com client;
    JX_encryption_keys keys;
    EXPECT_EQ(client.save_bkeys(keys), c.result);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(guidOf(keys[0]), guidEndingIn(1));
    EXPECT_EQ(guidOf(keys[1]), guidEndingIn(2));
    EXPECT_EQ(secretOf(keys[1]), Bytes{0xA2});
    EXPECT_EQ(contextOf(keys[1]), u"2");
    const WCHAR* algorithm = nullptr;
    int strength = 0;
    ASSERT_TRUE(keys[1].get_algorithm(&algorithm));
    EXPECT_EQ(std::u16string(algorithm), u"QL1F");
    ASSERT_TRUE(keys[1].get_strength(&strength));
    EXPECT_EQ(strength, 256);
    EXPECT_EQ(nameOf(keys[1]), u"K");
    EXPECT_EQ(keys[1].is_user_personal_key(), 1);
  }
}

TEST_F(ScriptedClientTest, ListingThatFailsIsNoKeys) {
  device_->push(frame(0xC0000001, 0));
  device_->push(frame({0x00, 0x81, 0x80, 0x80, 0x80, 0x0C, 0x12, 0x00}));  // field 0 negative
  NK_vault_driver_com client;
  for (int i = 0; i < 2; ++i) {
    JX_encryption_keys keys;
    keys.push_back(makeKey(9));
    EXPECT_EQ(client.save_bkeys(keys), 0);
    EXPECT_TRUE(keys.empty());
  }
}

TEST_F(ScriptedClientTest, CountAndLockedAccessNeedTheirFields) {
  device_->push(frame({0x00, 0x00}));        // success, but no field 12
  device_->push(frame({0x6A, 0x01, 0x0A}));  // field 13 as bytes
  device_->push(frame(0xC0000001, 0));
  NK_vault_driver_com client;
  unsigned count = 77;
  EXPECT_EQ(client.count_user_bkeys(nullptr, &count), static_cast<int32_t>(0xC0000225u));
  EXPECT_EQ(count, 77u);
  unsigned value = 77;
  EXPECT_EQ(client.check_user_bkeys_locked_access(nullptr, &value),
            static_cast<int32_t>(0xC000A083u));
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(client.check_user_bkeys_locked_access("S-1-5-21-9", &value),
            static_cast<int32_t>(0xD0000001u));
  EXPECT_EQ(value, NK_vault_driver_com::kLockedAccessFallback);
}

// ---- Against the stand-in ----

class StandInClientTest : public ::testing::Test {
 protected:
  void SetUp() override { zph::platform::set_setting("identity_sid", "S-1-5-21-1-2-3-1001"); }

  TempRoot root_;
  StandInVault vault_;
  zph::vault::VaultControlClient control_;
};

TEST_F(StandInClientTest, LoadsListsAndReportsAKeyAlreadyLoaded) {
  NK_vault_driver_com client;
  int32_t status = -1;
  EXPECT_EQ(client.load_bkey(makeKey(1), &status, 1), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(client.load_bkey(makeKey(1, u"2"), &status, 1), 0);
  EXPECT_EQ(status, kAlreadyLoaded);

  JX_encryption_key wide = makeKey(2);
  wide.set_name(u"Schl\u00FCssel \u0800");
  EXPECT_EQ(client.load_bkey(wide, &status, 1), 0);
  JX_encryption_keys keys;
  ASSERT_EQ(client.save_bkeys(keys), 0);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(guidOf(keys[0]), guidEndingIn(1));
  EXPECT_EQ(providerOf(keys[0]), u"ZPH Auth Provider");
  EXPECT_EQ(contextOf(keys[0]), u"1");
  EXPECT_EQ(secretOf(keys[0]), (Bytes{1, 2, 3, 1}));
  EXPECT_EQ(nameOf(keys[1]), u"Schl\u00FCssel \u0800");

  unsigned count = 0;
  EXPECT_EQ(client.count_user_bkeys(nullptr, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(client.unload_user_bkeys(nullptr), 0);
  EXPECT_EQ(client.save_bkeys(keys), 0);
  EXPECT_TRUE(keys.empty());
}

TEST_F(StandInClientTest, ExplicitSuccessStatusIsPositive) {
  ASSERT_EQ(control_.set_explicit_success(true), static_cast<DWORD>(ERROR_SUCCESS));
  NK_vault_driver_com client;
  int32_t status = 0;
  EXPECT_EQ(client.load_bkey(makeKey(1), &status, 1), 0);
  EXPECT_EQ(status, 0x10000000);
  EXPECT_EQ(client.set_locked_state(1), 0x10000000);
  zph::vault::VaultState state;
  ASSERT_EQ(control_.query(&state), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(state.locked_state, 1u);
}

TEST_F(StandInClientTest, AlreadyHeldInTheHeaderFailsTheSend) {
  zph::vault::VaultFault fault;
  fault.kind = zph::vault::FaultKind::kHeaderStatus;
  fault.value = 0xC000022B;
  fault.operation = 4;
  ASSERT_EQ(control_.push_fault(fault), static_cast<DWORD>(ERROR_SUCCESS));
  NK_vault_driver_com client;
  int32_t status = 0;
  EXPECT_EQ(client.load_bkey(makeKey(1), &status, 1), kAlreadyLoaded);
  EXPECT_EQ(status, kAlreadyLoaded);
}

TEST_F(StandInClientTest, LongListingIsFetchedWithMoreRoom) {
  NK_vault_driver_com client;
  for (uint8_t i = 0; i < 60; ++i) ASSERT_EQ(client.load_bkey(makeKey(i), nullptr, 1), 0);
  JX_encryption_keys keys;
  ASSERT_EQ(client.save_bkeys(keys), 0);
  ASSERT_EQ(keys.size(), 60u);
  EXPECT_EQ(guidOf(keys[59]), guidEndingIn(59));

  // A driver whose length says more than it sent, and then again: refused, listing empty.
  zph::vault::VaultFault off;
  off.kind = zph::vault::FaultKind::kLengthDelta;
  off.value = 5000;
  off.operation = 8;
  ASSERT_EQ(control_.push_fault(off), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(control_.push_fault(off), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(client.save_bkeys(keys), 0);
  EXPECT_TRUE(keys.empty());
}

TEST_F(StandInClientTest, ListingWithAShortGuidFromTheDriverKeepsTheKeysBeforeIt) {
  Bytes guid15 = guidBytesEndingIn(3);
  guid15.pop_back();
  zph::vault::VaultFault fault;
  fault.kind = zph::vault::FaultKind::kReplaceBody;
  fault.operation = 8;
  Bytes body = cat({listedRecord(guidBytesEndingIn(1), 1), listedRecord(guidBytesEndingIn(2), 2),
                    listedRecord(guid15, 3)});
  fault.body.assign(body.begin(), body.end());
  ASSERT_EQ(control_.push_fault(fault), static_cast<DWORD>(ERROR_SUCCESS));
  NK_vault_driver_com client;
  JX_encryption_keys keys;
  EXPECT_EQ(client.save_bkeys(keys), static_cast<int32_t>(0xD0000023u));
  EXPECT_EQ(keys.size(), 2u);
}

TEST_F(StandInClientTest, SingleSignOnRecordIsHandedOverAndRemoved) {
  zph::vault::SsoRecord record;
  record.sid = u"S-1-5-21-1-2-3-1001";
  const char* values[] = {"p\xC3\xA4ss", "alice", "DOMAIN", "x", "y"};
  for (int i = 0; i < 5; ++i)
    record.fields[i].emplace(values[i], values[i] + std::strlen(values[i]));
  ASSERT_EQ(control_.seed_sso(record), static_cast<DWORD>(ERROR_SUCCESS));

  NK_vault_driver_com client;
  NK_sso_data sso;
  EXPECT_EQ(client.retrieve_sso_data(sso), 0);
  const char16_t expected[] = u"p\u00E4ss";  // with its terminator
  EXPECT_TRUE(sso.secret().equals(expected, sizeof(expected)));
  EXPECT_EQ(std::u16string(sso.text(0).wstr()), u"alice");
  EXPECT_EQ(std::u16string(sso.text(1).wstr()), u"DOMAIN");
  EXPECT_EQ(std::u16string(sso.text(3).wstr()), u"y");

  EXPECT_EQ(client.remove_sso_data(nullptr), 0);
  NK_sso_data none;
  EXPECT_EQ(client.retrieve_sso_data(none), static_cast<int32_t>(0xD0000225u));
}

TEST_F(StandInClientTest, SingleSignOnRecordWithoutItsLastTextIsMissingAField) {
  zph::vault::SsoRecord record;
  record.sid = u"S-1-5-21-1-2-3-1001";
  const char* values[] = {"secret", "a", "b", "c"};
  for (int i = 0; i < 4; ++i)
    record.fields[i].emplace(values[i], values[i] + std::strlen(values[i]));
  ASSERT_EQ(control_.seed_sso(record), static_cast<DWORD>(ERROR_SUCCESS));
  NK_vault_driver_com client;
  NK_sso_data sso;
  EXPECT_EQ(client.retrieve_sso_data(sso), static_cast<int32_t>(0xC0000225u));
  EXPECT_EQ(std::u16string(sso.text(2).wstr()), u"c");  // what was read before stays

  record.fields[0].reset();
  record.fields[4].emplace(1, 'd');
  ASSERT_EQ(control_.seed_sso(record), static_cast<DWORD>(ERROR_SUCCESS));
  NK_sso_data noSecret;
  EXPECT_EQ(client.retrieve_sso_data(noSecret), static_cast<int32_t>(0xC0000225u));
}

TEST_F(StandInClientTest, LockedAccessAndCountsPerSid) {
  ASSERT_EQ(control_.set_locked_access(std::u16string(u"S-1-5-21-7"), 1500),
            static_cast<DWORD>(ERROR_SUCCESS));
  NK_vault_driver_com client;
  unsigned value = 0;
  EXPECT_EQ(client.check_user_bkeys_locked_access("S-1-5-21-7", &value), 0);
  EXPECT_EQ(value, 1500u);
  EXPECT_EQ(client.check_user_bkeys_locked_access(nullptr, &value), 0);
  EXPECT_EQ(value, 0u);
  ASSERT_EQ(client.load_bkey(makeKey(1), nullptr, 1), 0);
  unsigned count = 9;
  EXPECT_EQ(client.count_user_bkeys("S-1-5-21-7", &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(client.count_user_bkeys("S-1-5-21-1-2-3-1001", &count), 0);
  EXPECT_EQ(count, 1u);
}

TEST(NoVaultClient, ListingWithoutADeviceIsNoKeysAndTheRestFail) {
  TempRoot root;
  NK_vault_driver_com client;
  JX_encryption_keys keys;
  EXPECT_EQ(client.save_bkeys(keys), 0);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(client.unload_user_bkeys(nullptr), static_cast<int32_t>(0x80070006u));
  unsigned value = 0;
  EXPECT_LT(client.check_user_bkeys_locked_access(nullptr, &value), 0);
  EXPECT_EQ(value, NK_vault_driver_com::kLockedAccessFallback);
}

}  // namespace
}  // namespace zph::vaultclient::test
