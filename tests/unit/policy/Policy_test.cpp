// The policy reader against an in-process core service: document values over the built-in
// defaults, keys without a default, number reading, and when the document is fetched.
#include "base/Policy.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "CoreServiceDouble.h"
#include "unit/localisation/ResourceFolder.h"

namespace {

using vyr::zph::base::Policy;

class PolicyTest : public ResourceFolder {
 protected:
  void SetUp() override {
    ResourceFolder::SetUp();
    core_ = std::make_unique<CoreServiceDouble>();
  }
  void TearDown() override {
    core_.reset();
    ResourceFolder::TearDown();
  }

  void serve(const std::vector<std::pair<std::u16string, std::u16string>>& values) {
    core_->setPoliciesReply(CoreServiceDouble::policiesDocument(values));
  }

  std::unique_ptr<CoreServiceDouble> core_;
};

// What one getter answers: nullopt when not found.
std::optional<bool> boolOf(Policy& policy, const char16_t* key) {
  bool value = false;
  if (!policy.getBool(QL_string(key), &value)) return std::nullopt;
  return value;
}
std::optional<int> intOf(Policy& policy, const char16_t* key) {
  int value = 0;
  if (!policy.getInt(QL_string(key), &value)) return std::nullopt;
  return value;
}
std::optional<std::string> stringOf(Policy& policy, const char16_t* key) {
  QL_string value(u"unchanged");
  if (!policy.getString(QL_string(key), value)) return std::nullopt;
  return zph::platform::utf16_to_utf8(value.wstr());
}

TEST_F(PolicyTest, DocumentValuesOverTheDefaults) {
  serve({{u"enable_lock", u"TRUE"},
         {u"enable_authentication", u"false"},
         {u"password_show", u"True"},
         {u"allow_offline_auth", u"1"},
         {u"show_about", u"yes"},
         {u"change_pin", u""},
         {u"sync_intervals", u" 12"},
         {u"maximum_workers", u"12abc"},
         {u"Password_Minimum_Length", u"9"},
         {u"authentication_message", u"Hello &amp; welcome"}});
  Policy policy;
  struct BoolCase {
    const char16_t* key;
    std::optional<bool> expected;
  };
  for (const BoolCase& c : std::vector<BoolCase>{
           {u"enable_lock", true},
           {u"enable_authentication", false},
           {u"password_show", true},
           {u"allow_offline_auth", false},  // only "true" is true
           {u"show_about", false},
           {u"change_pin", false},                  // found with an empty text
           {u"enable_visibility", true},            // not in the document: the default
           {u"tovr_authentication_option", false},  // the default "both" is not "true"
           {u"turn_off_server_poll", std::nullopt}}) {
    EXPECT_EQ(boolOf(policy, c.key), c.expected) << zph::platform::utf16_to_utf8(c.key);
  }
  struct IntCase {
    const char16_t* key;
    std::optional<int> expected;
  };
  for (const IntCase& c : std::vector<IntCase>{{u"sync_intervals", 12},
                                               {u"maximum_workers", 12},
                                               {u"password_minimum_length", 9},
                                               {u"PASSWORD_MINIMUM_LENGTH", 9},
                                               {u"maximum_server_retry_mins", 64},
                                               {u"enable_lock", 0},
                                               {u"no_such_key", std::nullopt}}) {
    EXPECT_EQ(intOf(policy, c.key), c.expected) << zph::platform::utf16_to_utf8(c.key);
  }
  EXPECT_EQ(stringOf(policy, u"authentication_message"), "Hello & welcome");
  EXPECT_EQ(stringOf(policy, u"change_pin"), "");
  // Text queries never reach the defaults.
  EXPECT_EQ(stringOf(policy, u"tovr_authentication_option"), std::nullopt);
  EXPECT_EQ(core_->count(u"get_policies"), 1);
}

TEST_F(PolicyTest, MissingKeyGivesTheDefaultInAnyCapitalisation) {
  serve({{u"enable_lock", u"true"}});
  Policy policy;
  EXPECT_EQ(intOf(policy, u"password_minimum_length"), 7);
  EXPECT_EQ(intOf(policy, u"PASSWORD_MINIMUM_LENGTH"), 7);
}

TEST_F(PolicyTest, KeysWithoutDefaultLeaveTheOutParameter) {
  serve({{u"enable_lock", u"true"}});
  Policy policy;
  bool flag = true;
  EXPECT_FALSE(policy.getBool(QL_string(u"enable_auth_on_file_access"), &flag));
  EXPECT_TRUE(flag);
  flag = false;
  EXPECT_FALSE(policy.getBool(QL_string(u"turn_off_server_poll"), &flag));
  EXPECT_FALSE(flag);
  int number = 77;
  EXPECT_FALSE(policy.getInt(QL_string(u"display_pin_rules"), &number));
  EXPECT_EQ(number, 77);
  EXPECT_EQ(stringOf(policy, u"authentication_message"), std::nullopt);

  serve({{u"enable_auth_on_file_access", u"true"}});
  Policy later;
  EXPECT_EQ(boolOf(later, u"enable_auth_on_file_access"), true);
}

TEST_F(PolicyTest, NumbersAsAStreamReadsThem) {
  struct Case {
    const char16_t* text;
    int expected;
  };
  const std::vector<Case> cases = {
      {u"42", 42},
      {u"\t\n 42", 42},
      {u"+42", 42},
      {u"-42", -42},
      {u"0042x", 42},
      {u"2147483647", INT_MAX},
      {u"-2147483648", INT_MIN},
      {u"2147483648", INT_MAX},  // out of range: the nearest int
      {u"99999999999999999999999", INT_MAX},
      {u"-2147483649", INT_MIN},
      {u"-99999999999999999999999", INT_MIN},
      {u"abc", 0},
      {u"", 0},
      {u"-", 0},
      {u"- 5", 0},
  };
  for (const Case& c : cases) {
    serve({{u"password_minimum_length", c.text}});
    Policy policy;
    EXPECT_EQ(intOf(policy, u"password_minimum_length"), c.expected)
        << zph::platform::utf16_to_utf8(c.text);
  }
}

TEST_F(PolicyTest, OneFetchPerObjectAtTheFirstQuery) {
  serve({{u"enable_lock", u"false"}});
  {
    Policy policy;
    EXPECT_EQ(core_->count(u"get_policies"), 0);
    EXPECT_EQ(boolOf(policy, u"enable_lock"), false);
    EXPECT_EQ(intOf(policy, u"sync_intervals"), 120);
    EXPECT_EQ(stringOf(policy, u"enable_lock"), "false");
    EXPECT_EQ(core_->count(u"get_policies"), 1);
  }
  // A change of policy is seen by the next reader only.
  Policy first;
  EXPECT_EQ(boolOf(first, u"enable_lock"), false);
  serve({{u"enable_lock", u"true"}});
  Policy second;
  EXPECT_EQ(boolOf(second, u"enable_lock"), true);
  EXPECT_EQ(boolOf(first, u"enable_lock"), false);
  EXPECT_EQ(core_->count(u"get_policies"), 3);
  // The fetch goes to the user's core process, with no parameters.
  for (const CoreCall& call : core_->calls()) {
    EXPECT_FALSE(call.service);
    EXPECT_TRUE(call.parameters.empty());
  }
}

TEST_F(PolicyTest, FailedFetchesFallBackAndAreTriedAgain) {
  struct Case {
    const char* what;
    HRESULT callResult;
    LONG result;
    std::u16string reply;
  };
  const std::u16string good = CoreServiceDouble::policiesDocument({{u"enable_lock", u"false"}});
  const std::vector<Case> cases = {
      {"failing call", E_FAIL, 0, good},
      {"refused by the guard", static_cast<HRESULT>(0x80080005u), 0, good},
      {"negative result", S_OK, -5, good},
      {"positive result", S_OK, 1, good},
      {"not a document", S_OK, 0, u"<policies><enable_lock>false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core_->setCallResult(c.callResult);
    core_->setResult(c.result);
    core_->setPoliciesReply(c.reply);
    const int before = core_->count(u"get_policies");
    Policy policy;
    EXPECT_EQ(boolOf(policy, u"enable_lock"), true);
    EXPECT_EQ(boolOf(policy, u"enable_authentication"), true);
    EXPECT_EQ(stringOf(policy, u"authentication_message"), std::nullopt);
    EXPECT_EQ(core_->count(u"get_policies") - before, 3);
    // Once the service answers, the same reader takes the document.
    core_->setCallResult(S_OK);
    core_->setResult(0);
    core_->setPoliciesReply(good);
    EXPECT_EQ(boolOf(policy, u"enable_lock"), false);
    EXPECT_EQ(boolOf(policy, u"enable_lock"), false);
    EXPECT_EQ(core_->count(u"get_policies") - before, 4);
  }
}

TEST_F(PolicyTest, NoCoreServiceAnswersFromTheDefaults) {
  core_.reset();
  Policy policy;
  EXPECT_EQ(boolOf(policy, u"enable_authentication"), true);
  EXPECT_EQ(intOf(policy, u"password_invalidate_attempts"), 5);
  EXPECT_EQ(stringOf(policy, u"authentication_message"), std::nullopt);
  EXPECT_EQ(boolOf(policy, u"enable_auth_on_file_access"), std::nullopt);
}

TEST_F(PolicyTest, KeyCacheExpiryPeriodWithAndWithoutItsString) {
  core_.reset();
  {
    Policy policy;
    int period = -1;
    EXPECT_FALSE(policy.getInt(QL_string(u"key_cache_expiry_period"), &period));
    EXPECT_EQ(period, -1);
    EXPECT_EQ(boolOf(policy, u"key_cache_expiry_period"), std::nullopt);
  }
  put(u"VyrResource.dll", 0x0409, 90, u"45");
  use_module();
  Policy policy;
  EXPECT_EQ(intOf(policy, u"key_cache_expiry_period"), 45);
}

}  // namespace
