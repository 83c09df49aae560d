#include "clients/JX_key_id.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "unit/CaseName.h"
#include "unit/keys/keys_test_support.h"

namespace {

using keys_test::context_of;
using keys_test::kGuidA;
using keys_test::kGuidB;
using keys_test::provider_of;
using keys_test::same_bytes;

constexpr GUID kZero{};

struct IdState {
  bool set;
  bool null;
  GUID guid;
};

void expect_state(const JX_key_id& id, const IdState& want, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(id.is_set(), want.set);
  EXPECT_EQ(id.is_null(), want.set && want.null);
  EXPECT_TRUE(same_bytes(id.get_guid(), want.guid));
  GUID copied = kGuidB;
  const bool usable = want.set && !want.null;
  EXPECT_EQ(id.copy_guid(&copied), usable);
  EXPECT_TRUE(same_bytes(&copied, usable ? want.guid : kGuidB));
  EXPECT_EQ(id.copy_guid(nullptr), usable);
}

TEST(JXKeyId, NewIdIsCleared) {
  JX_key_id id;
  expect_state(id, {false, false, kZero}, "default");
  EXPECT_EQ(provider_of(id), u"<none>");
  EXPECT_EQ(context_of(id), u"<none>");
}

// Constructing and set_guid follow one rule for the two reserved values and all others.
struct GuidRuleCase {
  const char* what;
  std::function<void(JX_key_id&)> act;
  IdState want;
};

void PrintTo(const GuidRuleCase& c, std::ostream* os) { *os << c.what; }

class JXKeyIdGuidRule : public ::testing::TestWithParam<GuidRuleCase> {};

TEST_P(JXKeyIdGuidRule, Applies) {
  JX_key_id id;
  GetParam().act(id);
  expect_state(id, GetParam().want, GetParam().what);
}

const GuidRuleCase kGuidRuleCases[] = {
    {"new from the no-id value stays not set",
     [](JX_key_id& id) { id = JX_key_id(&JX_key_id::kNoId, nullptr, nullptr); },
     {false, false, kZero}},
    {"new from the null value is a set null id",
     [](JX_key_id& id) { id = JX_key_id(&JX_key_id::kNullId, nullptr, nullptr); },
     {true, true, kZero}},
    {"new from an ordinary GUID holds it",
     [](JX_key_id& id) { id = JX_key_id(&kGuidA, nullptr, nullptr); },
     {true, false, kGuidA}},
    {"new from no GUID stays not set",
     [](JX_key_id& id) { id = JX_key_id(nullptr, u"p", u"c"); },
     {false, false, kZero}},
    {"no-id leaves a stored GUID as it was",
     [](JX_key_id& id) {
       id.set_guid(&kGuidA);
       id.set_guid(&JX_key_id::kNoId);
     },
     {true, false, kGuidA}},
    {"null keeps the stored bytes",
     [](JX_key_id& id) {
       id.set_guid(&kGuidA);
       id.set_guid(&JX_key_id::kNullId);
     },
     {true, true, kGuidA}},
    {"an ordinary GUID after null makes the id usable again",
     [](JX_key_id& id) {
       id.set_guid(&JX_key_id::kNullId);
       id.set_guid(&kGuidB);
     },
     {true, false, kGuidB}},
    {"set_null keeps the stored bytes",
     [](JX_key_id& id) {
       id.set_guid(&kGuidA);
       id.set_null();
     },
     {true, true, kGuidA}},
    {"clear forgets everything",
     [](JX_key_id& id) {
       id.set_guid(&kGuidA);
       id.set_provider_id(u"p");
       id.clear();
       EXPECT_EQ(provider_of(id), u"<none>");
     },
     {false, false, kZero}},
};

INSTANTIATE_TEST_SUITE_P(Table, JXKeyIdGuidRule, ::testing::ValuesIn(kGuidRuleCases),
                         [](const auto& info) { return zph::test::caseName(info.param.what); });

// What a copy and a clone keep of each kind of id.
struct CopyCase {
  const char* what;
  std::function<JX_key_id()> make;
  IdState copy;
  IdState clone;
  bool clone_keeps_texts;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.what; }

class JXKeyIdCopies : public ::testing::TestWithParam<CopyCase> {};

TEST_P(JXKeyIdCopies, CopyAndCloneKeepWhatTheyShould) {
  const CopyCase& c = GetParam();
  const JX_key_id source = c.make();

  JX_key_id copy(source);
  expect_state(copy, c.copy, "copy");
  EXPECT_EQ(provider_of(copy), provider_of(source));
  EXPECT_EQ(context_of(copy), context_of(source));

  JX_key_id assigned(&kGuidB, u"old", u"old");
  assigned = source;
  expect_state(assigned, c.copy, "assigned");
  EXPECT_EQ(context_of(assigned), context_of(source));

  std::unique_ptr<JX_key_id> clone;
  ASSERT_TRUE(source.clone(clone));
  ASSERT_NE(clone, nullptr);
  expect_state(*clone, c.clone, "clone");
  EXPECT_EQ(provider_of(*clone), c.clone_keeps_texts ? provider_of(source) : u"<none>");
  EXPECT_EQ(context_of(*clone), c.clone_keeps_texts ? context_of(source) : u"<none>");
}

const CopyCase kCopyCases[] = {
    {"ordinary",
     [] { return JX_key_id(&kGuidA, u"ZPH Auth Provider", u"1"); },
     {true, false, kGuidA},
     {true, false, kGuidA},
     true},
    // A clone of an id that is not set must not turn into a usable all-zero id.
    {"not set",
     [] { return JX_key_id(&JX_key_id::kNoId, u"ZPH Auth Provider", u"2"); },
     {false, false, kZero},
     {false, false, kZero},
     true},
    {"null from the reserved value",
     [] { return JX_key_id(&JX_key_id::kNullId, u"ZPH Auth Provider", u"1"); },
     {true, true, kZero},
     {true, true, kZero},
     false},
    {"set_null over a GUID",
     [] {
       JX_key_id id(&kGuidA, u"p", nullptr);
       id.set_null();
       return id;
     },
     {true, true, kGuidA},
     {true, true, kZero},
     false},
};

INSTANTIATE_TEST_SUITE_P(Table, JXKeyIdCopies, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return zph::test::caseName(info.param.what); });

TEST(JXKeyId, CopiesOwnTheirTexts) {
  JX_key_id source(&kGuidA, u"provider", u"1");
  JX_key_id copy(source);
  source.set_provider_id(u"changed");
  source.set_key_context(nullptr);
  EXPECT_EQ(provider_of(copy), u"provider");
  EXPECT_EQ(context_of(copy), u"1");
  EXPECT_EQ(context_of(source), u"<none>");
}

TEST(JXKeyId, EqualityComparesTheGuidOnly) {
  const JX_key_id a(&kGuidA, u"ZPH Auth Provider", u"1");
  const JX_key_id same_guid(&kGuidA, u"other", u"2");
  const JX_key_id other_guid(&kGuidB, u"ZPH Auth Provider", u"1");
  EXPECT_TRUE(a == same_guid);
  EXPECT_FALSE(a == other_guid);

  // A null id keeps its bytes, so it still equals the id it was made from.
  JX_key_id nulled(&kGuidA, nullptr, nullptr);
  nulled.set_null();
  EXPECT_TRUE(a == nulled);
  EXPECT_TRUE(JX_key_id() == JX_key_id(&JX_key_id::kNullId, nullptr, nullptr));
}

}  // namespace
