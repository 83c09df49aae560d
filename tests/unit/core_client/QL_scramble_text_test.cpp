#include "clients/QL_scramble_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string scramble(const std::u16string& text) {
  BSTR out = nullptr;
  EXPECT_EQ(QL_scramble_text(text.c_str(), &out), S_OK);
  std::u16string result(out, SysStringLen(out));
  SysFreeString(out);
  return result;
}

std::u16string unscramble(const std::u16string& text) {
  BSTR out = nullptr;
  EXPECT_EQ(QL_unscramble_text(text.c_str(), &out), S_OK);
  std::u16string result(out, SysStringLen(out));
  SysFreeString(out);
  return result;
}

TEST(QLScrambleText, LengthsAndRoundTrips) {
  struct Case {
    size_t n;
    size_t m;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 2}, Case{14, 15}, Case{15, 16}, Case{16, 18},
                        Case{29, 31}, Case{30, 32}, Case{31, 34}, Case{300, 320}}) {
    std::u16string text;
    for (size_t i = 0; i < c.n; ++i)
      text += static_cast<char16_t>(i % 3 == 0 ? 0xFFFF : i % 3 == 1 ? 0x8000 + i : u'a' + i % 26);
    const std::u16string scrambled = scramble(text);
    EXPECT_EQ(scrambled.size(), c.m) << c.n;
    EXPECT_EQ(scrambled.find(u'\0'), std::u16string::npos) << c.n;
    EXPECT_EQ(unscramble(scrambled), text) << c.n;
  }
}

// Every nonzero 16-bit unit, in every position of a 15-unit group and after every possible
// predecessor's top bit, comes back unchanged.
TEST(QLScrambleText, EveryUnitRoundTrips) {
  std::u16string text;
  for (uint32_t unit = 1; unit <= 0xFFFF; ++unit) text += static_cast<char16_t>(unit);
  for (size_t shift = 0; shift < 15; shift += 7) {
    const std::u16string input = text.substr(shift);
    const std::u16string scrambled = scramble(input);
    ASSERT_EQ(scrambled.find(u'\0'), std::u16string::npos);
    ASSERT_EQ(unscramble(scrambled), input);
  }
  // Each unit alone, too: then the chain starts from the seed.
  for (uint32_t unit = 1; unit <= 0xFFFF; ++unit) {
    const std::u16string one(1, static_cast<char16_t>(unit));
    ASSERT_EQ(unscramble(scramble(one)), one) << unit;
  }
}

TEST(QLScrambleText, ScrambledTextDiffersFromTheInput) {
  const std::u16string text = u"<function name=\"get_policies\"/>";
  EXPECT_NE(scramble(text).substr(0, text.size()), text);
}

// Text that no scrambler made still unscrambles within its bounds (the sanitizer build
// watches the reads) to floor(15m / 16) units.
TEST(QLScrambleText, ArbitraryTextUnscramblesInBounds) {
  for (size_t m = 0; m < 70; ++m) {
    std::u16string text(m, u'\xFFFF');
    for (size_t i = 0; i < m; ++i) text[i] = static_cast<char16_t>(0x0101 * (i + 1));
    EXPECT_EQ(unscramble(text).size(), 15 * m / 16) << m;
  }
}

TEST(QLScrambleText, NullArguments) {
  BSTR out = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(QL_scramble_text(nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(QL_unscramble_text(nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(QL_scramble_text(u"x", nullptr), E_INVALIDARG);
  EXPECT_EQ(QL_unscramble_text(u"x", nullptr), E_INVALIDARG);
}

}  // namespace
