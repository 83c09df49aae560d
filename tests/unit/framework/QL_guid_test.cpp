#include "framework/QL_guid.h"

#include <gtest/gtest.h>

#include <string>

#include "unit/CaseName.h"

namespace {

const char* const kZero = "{00000000-0000-0000-0000-000000000000}";

struct ParseCase {
  const char* what;
  const char* input;
  const char* expected;
};

class QLGuidParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(QLGuidParse, NarrowAndWideAgree) {
  const ParseCase& c = GetParam();
  QL_guid narrow(c.input);
  EXPECT_STREQ(narrow.str(), c.expected);

  std::u16string wide(c.input, c.input + std::char_traits<char>::length(c.input));
  QL_guid from_wide(wide.c_str());
  EXPECT_STREQ(from_wide.str(), c.expected);
  EXPECT_TRUE(IsEqualGUID(*narrow.get_guid(), *from_wide.get_guid()));
  std::u16string wide_expected(c.expected, c.expected + 38);
  EXPECT_EQ(std::u16string(from_wide.wstr()), wide_expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QLGuidParse,
    ::testing::Values(
        ParseCase{"lower case without braces", "fc709927-3d74-47a9-938b-23dffd7e10d5",
                  "{FC709927-3D74-47A9-938B-23DFFD7E10D5}"},
        ParseCase{"braced upper case", "{FC709927-3D74-47A9-938B-23DFFD7E10D5}",
                  "{FC709927-3D74-47A9-938B-23DFFD7E10D5}"},
        ParseCase{"braced lower case", "{ba1b6ae0-0b48-4ae8-ae1c-382f3670733e}",
                  "{BA1B6AE0-0B48-4AE8-AE1C-382F3670733E}"},
        // A stray character in a digit position reads as 0.
        ParseCase{"stray character in a digit", "{FC709927-3D74-47A9-938B-23DFFD7E10DZ}",
                  "{FC709927-3D74-47A9-938B-23DFFD7E10D0}"},
        ParseCase{"wrong opening bracket", "(FC709927-3D74-47A9-938B-23DFFD7E10D5}", kZero},
        ParseCase{"wrong closing bracket", "{FC709927-3D74-47A9-938B-23DFFD7E10D5)", kZero},
        ParseCase{"braced one digit short", "{FC709927-3D74-47A9-938B-23DFFD7E10D}", kZero},
        ParseCase{"unbraced one digit long", "FC709927-3D74-47A9-938B-23DFFD7E10D55", kZero},
        ParseCase{"hyphen moved", "fc7099273-d74-47a9-938b-23dffd7e10d5", kZero},
        ParseCase{"empty text", "", kZero}),
    [](const auto& info) { return zph::test::caseName(info.param.what); });

TEST(QLGuid, NullInputsGiveZero) {
  EXPECT_STREQ(QL_guid(static_cast<const char*>(nullptr)).str(), kZero);
  EXPECT_STREQ(QL_guid(static_cast<const WCHAR*>(nullptr)).str(), kZero);
  EXPECT_STREQ(QL_guid(static_cast<const GUID*>(nullptr)).str(), kZero);
  EXPECT_STREQ(QL_guid().str(), kZero);
}

TEST(QLGuid, TextFollowsByteOrderOfTheStruct) {
  GUID g{0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
  QL_guid q(g);
  EXPECT_STREQ(q.str(), "{01020304-0506-0708-090A-0B0C0D0E0F10}");
  QL_guid back(q.str());
  EXPECT_TRUE(IsEqualGUID(*back.get_guid(), g));
}

}  // namespace
