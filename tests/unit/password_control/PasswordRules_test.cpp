// The rule tests on UTF-16 code units, with one fixed classification outside ASCII.
#include "authprovider/PasswordRules.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <string>

namespace {

using namespace vyr::zph::authprovider;

TEST(PasswordRules, SequencesAnagramsPalindromes) {
  EXPECT_TRUE(isSameExceptTrailingDigits(u"pass", u"pass99"));
  EXPECT_TRUE(isSameExceptTrailingDigits(u"pass99", u"pass"));
  EXPECT_FALSE(isSameExceptTrailingDigits(u"pass9a", u"pass9b"));
  EXPECT_TRUE(isSameExceptTrailingDigits(u"1234", u"12345"));  // digits only: all is prefix
  EXPECT_FALSE(isSameExceptTrailingDigits(u"1234", u"5678"));
  EXPECT_FALSE(isSameExceptTrailingDigits(u"pass", u"pas"));
  // Only ASCII digits end the prefix: an Arabic-Indic three is part of it.
  EXPECT_FALSE(isSameExceptTrailingDigits(u"pass\u0663", u"pass7"));

  EXPECT_TRUE(isNearSubstring(u"abc", u"xxabcx"));
  EXPECT_FALSE(isNearSubstring(u"abc", u"xxxxabc"));
  EXPECT_TRUE(isNearSubstring(u"abc", u"abc"));
  EXPECT_FALSE(isNearSubstring(u"abcd", u"abc"));

  EXPECT_TRUE(isPasswordSequence(u"secret8", u"secret7"));
  EXPECT_TRUE(isPasswordSequence(u"xsecret7y", u"secret7"));
  EXPECT_TRUE(isPasswordSequence(u"secret7", u"xsecret7y"));
  EXPECT_FALSE(isPasswordSequence(u"terces7", u"secret7"));

  EXPECT_TRUE(isAnagram(u"terces7", u"secret7"));
  EXPECT_FALSE(isAnagram(u"secret77", u"secret7"));
  EXPECT_FALSE(isAnagram(u"aab", u"abb"));
  EXPECT_TRUE(isAnagram(u"\u00e9a", u"a\u00e9"));

  EXPECT_TRUE(isPalindrome(u""));
  EXPECT_TRUE(isPalindrome(u"a"));
  EXPECT_TRUE(isPalindrome(u"abcddcba"));
  EXPECT_FALSE(isPalindrome(u"abcdcbaa"));
  EXPECT_TRUE(hasMinimumLength(u"abcdefg", 7));
  EXPECT_FALSE(hasMinimumLength(u"abcdef", 7));
  // Code units, not characters: one emoji is two.
  EXPECT_TRUE(hasMinimumLength(u"\U0001F600", 2));
}

struct ClassCase {
  const char16_t* text;
  unsigned alphabetic, digits, upper, lower, special;
};

TEST(PasswordRules, CharacterClassesIncludingNonAscii) {
  const ClassCase cases[] = {
      {u"Abc-12", 3, 2, 1, 2, 1},
      {u"!@#$%^&*()", 0, 0, 0, 0, 10},
      {u" \t", 0, 0, 0, 0, 0},
      {u"\u00c4\u00e9\u00df", 3, 0, 1, 2, 0},  // Ä é ß
      {u"\u03a9\u03c9", 2, 0, 1, 1, 0},        // Greek capital and small omega
      {u"\u4e2d\u6587", 2, 0, 0, 0, 0},        // letters without case
      {u"\u00ab\u20ac\u00bb", 0, 0, 0, 0, 3},  // « € »: punctuation and symbols
      // Digits are ASCII 0-9 only; other scripts' digits count as letters in these tables.
      {u"\uff11\u0663", 2, 0, 0, 0, 0},  // fullwidth one, Arabic-Indic three
      {u"\U0001F600", 0, 0, 0, 0, 0},    // surrogate halves fall in no class
      {u"\u00a0", 0, 0, 0, 0, 1},        // no-break space is punctuation here
  };
  for (const ClassCase& c : cases) {
    const CharacterClassCounts n = countCharacterClasses(c.text);
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(n.alphabetic, c.alphabetic);
    EXPECT_EQ(n.digits, c.digits);
    EXPECT_EQ(n.upperCase, c.upper);
    EXPECT_EQ(n.lowerCase, c.lower);
    EXPECT_EQ(n.special, c.special);
  }
}

TEST(PasswordRules, TheProcessLocaleChangesNoClass) {
  const std::u16string text = u"\u00c4\u00e9\u00df\u20ac\u4e2dA1!";
  const CharacterClassCounts before = countCharacterClasses(text);
  // A process that switched to a single-byte locale (or back to "C") classifies the same.
  const char* previous = setlocale(LC_CTYPE, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  setlocale(LC_CTYPE, "C");
  const CharacterClassCounts inC = countCharacterClasses(text);
  setlocale(LC_CTYPE, saved.c_str());
  EXPECT_EQ(inC.alphabetic, before.alphabetic);
  EXPECT_EQ(inC.upperCase, before.upperCase);
  EXPECT_EQ(inC.lowerCase, before.lowerCase);
  EXPECT_EQ(inC.special, before.special);
  EXPECT_EQ(before.alphabetic, 5u);
  EXPECT_EQ(before.special, 2u);
}

TEST(PasswordRules, CaseFoldingForTheAccountName) {
  EXPECT_TRUE(equalsIgnoringCase(u"JDOE", u"jdoe"));
  EXPECT_TRUE(equalsIgnoringCase(u"J\u00d6RG", u"j\u00f6rg"));  // Ö ö
  EXPECT_FALSE(equalsIgnoringCase(u"jdoe", u"jdoe1"));
  EXPECT_FALSE(equalsIgnoringCase(u"jdoe", u"jdoa"));
}

}  // namespace
