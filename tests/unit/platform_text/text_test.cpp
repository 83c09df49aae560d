/*
 * Checks case-insensitive comparison, integer parsing and white-space classification on char16_t
 * text. The expected results depend on ASCII rules alone, so accented letters and the no-break
 * space get no special treatment.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(TextTest, WcsicmpFoldsAsciiLettersOnly) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int sign;
  };
  const Case cases[] = {
      {u"ABC", u"abc", 0},
      {u"MixedCase", u"mIXEDcASE", 0},
      {u"", u"", 0},
      {u"abc", u"abd", -1},
      {u"ab", u"abc", -1},
      {u"B", u"a", 1},
      {u"[", u"a", -1},                 // folds to lower case: '[' (0x5B) sorts before 'a'
      {u"\u00C9", u"\u00E9", -1},       // no folding outside ASCII
      {u"\u0130", u"i", 1},
  };
  // Just the sign of the result is compared, so the functions may return a difference of any size.
  for (const Case& c : cases) {
    int result = _wcsicmp(c.a, c.b);
    EXPECT_EQ(c.sign, (result > 0) - (result < 0)) << testing::PrintToString(std::u16string(c.a));
  }
  // A count of 3 stops before X meets y, and a count of 4 reaches them.
  EXPECT_EQ(0, _wcsnicmp(u"abcX", u"ABCy", 3));
  EXPECT_NE(0, _wcsnicmp(u"abcX", u"ABCy", 4));
}

// Leading white space is skipped, then one sign may stand directly before the digits, and parsing
// stops at the first other character. Without digits the result is 0. Values out of range stick at
// the limit instead of wrapping: 2147483648 gives INT_MAX.
TEST(TextTest, WtoiSignsSaturationAndStops) {
  struct Case {
    const char16_t* text;
    int expected;
  };
  const Case cases[] = {
      {u"42", 42},
      {u"  -17", -17},
      {u"\t\n\v\f\r 5", 5},
      {u"+8", 8},
      {u"12abc", 12},
      {u"abc", 0},
      {u"", 0},
      {u"-", 0},
      {u"- 5", 0},
      {u"+-5", 0},
      {u"2147483647", INT_MAX},
      {u"2147483648", INT_MAX},
      {u"-2147483648", INT_MIN},
      {u"-2147483649", INT_MIN},
      {u"99999999999999999999999", INT_MAX},
      {u"-99999999999999999999999", INT_MIN},
      {u"\u00A05", 0},  // no-break space is not white space here
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, _wtoi(c.text)) << testing::PrintToString(std::u16string(c.text));
  EXPECT_EQ(0, _wtoi(nullptr));
}

TEST(TextTest, IswspaceKnowsTheSixAsciiSpaces) {
  for (char16_t c : {u' ', u'\t', u'\n', u'\v', u'\f', u'\r'}) EXPECT_TRUE(iswspace(c)) << int(c);
  // 0x08 and 0x0E sit just outside the accepted run from 0x09 to 0x0D.
  for (char16_t c : {u'\0', u'a', u'\x08', u'\x0E', u'\x1F', u'\u00A0', u'\u3000'})
    EXPECT_FALSE(iswspace(c)) << int(c);
}

}  // namespace
