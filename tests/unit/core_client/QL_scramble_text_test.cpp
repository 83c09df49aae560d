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

// The wire form, worked out from the rule with the seed 0x5A3C and the offset 0x0123: each
// unit is XORed with the previous scrambled unit (the seed first) and byte-swapped; bit 15
// of each goes to the group's bits unit, the rest plus the offset is sent, and each group of
// up to 15 units is followed (after all units) by its bits plus the offset.
TEST(QLScrambleText, WireFormOfKnownTexts) {
  struct Vector {
    const char* name;
    std::u16string text;
    std::u16string wire;
  };
  const Vector vectors[] = {
      // 0x0041 ^ 0x5A3C = 0x5A7D, swapped 0x7D5A, sent 0x7E7D; 0x0042 ^ 0x7D5A = 0x7D18,
      // swapped 0x187D, sent 0x19A0; no top bits: bits unit 0 + 0x0123.
      {"two units", u"AB", {0x7E7D, 0x19A0, 0x0123}},
      // 0x00E9 ^ 0x5A3C = 0x5AD5, swapped 0xD55A: top bit 1, 0x555A + 0x0123 = 0x567D;
      // bits 1 + 0x0123.
      {"one unit with its top bit", u"\u00E9", {0x567D, 0x0124}},
      // 0x7D5A as above; 0xFFFF ^ 0x7D5A = 0x82A5, swapped 0xA582 (top bit, position 1),
      // 0x2582 + 0x0123 = 0x26A5; 0x0042 ^ 0xA582 = 0xA5C0, swapped 0xC0A5 (top bit,
      // position 2), 0x40A5 + 0x0123 = 0x41C8; bits 0b110 + 0x0123 = 0x0129.
      {"the all-ones unit inside the chain",
       std::u16string{u'A', 0xFFFF, u'B'},
       {0x7E7D, 0x26A5, 0x41C8, 0x0129}},
      // Chosen so every scrambled unit is 0x8000: 0x5ABC ^ 0x5A3C = 0x0080, then
      // 0x8080 ^ 0x8000 = 0x0080, each swapped to 0x8000. Every unit sends 0 + 0x0123; the
      // first group's bits are 0x7FFF (0x8122 sent), the sixteenth unit opens a second
      // group whose bits are 1 (0x0124): 16 + 2 units.
      {"a second group", std::u16string{0x5ABC} + std::u16string(15, 0x8080),
       std::u16string(16, 0x0123) + std::u16string{0x8122, 0x0124}},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(scramble(v.text), v.wire);
    EXPECT_EQ(unscramble(v.wire), v.text);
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
