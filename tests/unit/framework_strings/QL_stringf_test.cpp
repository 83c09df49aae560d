/*
 * Checks the formatting constructors of QL_stringf: which argument width %s and %S expect in wide
 * and narrow formats, results longer than any small buffer, and null formats.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/QL_string.h"

namespace {

TEST(QLStringf, WideFormatsUseTheWindowsConventions) {
  QL_stringf line(u"Error %i being constructed at %S:%i.\n", 9202, "SecureBuffer.cpp", 391);
  EXPECT_TRUE(line.equals(u"Error 9202 being constructed at SecureBuffer.cpp:391.\n"));
  // In a wide format %s takes wide and %S narrow text. %5.2f pads 3.14 to five places, and %I64u
  // prints all 64 bits.
  QL_stringf mixed(u"%s|%S|%5.2f|%-3d|%08x|%I64u", u"wide", "narrow", 3.14159, 7, 0xBEEFu,
                   static_cast<unsigned long long>(18446744073709551615ull));
  EXPECT_TRUE(mixed.equals(u"wide|narrow| 3.14|7  |0000beef|18446744073709551615"));
}

TEST(QLStringf, NarrowFormatsAreConvertedFromTheAnsiCodePage) {
  // In a narrow format the roles swap: %s is narrow and %S wide.
  QL_stringf text("%s %S %d", "caf\xE9", u"\u20ac", -5);
  EXPECT_TRUE(text.equals(u"caf\u00e9 \u20ac -5"));
}

TEST(QLStringf, LongTextsAreNeverCut) {
  std::u16string long_wide(10000, u'w');
  QL_stringf wide(u"<%s>", long_wide.c_str());
  // 10000 letters plus two brackets; the last index, 10001, must hold the closing one.
  EXPECT_EQ(wide.length(), 10002);
  EXPECT_EQ(wide.wstr()[10001], u'>');

  std::string long_narrow(5000, 'n');
  QL_stringf narrow("%s|%s", long_narrow.c_str(), long_narrow.c_str());
  EXPECT_EQ(narrow.length(), 10001);
  EXPECT_EQ(narrow.wstr()[10000], u'n');
}

TEST(QLStringf, ExactlyAtTheFirstBufferSize) {
  // Lengths on both sides of 4096: 4095 characters and their terminator fill that many places
  // exactly, so an off-by-one would cut or overrun.
  for (size_t n : {4094u, 4095u, 4096u, 4097u}) {
    std::u16string text(n, u'a');
    EXPECT_EQ(QL_stringf(u"%s", text.c_str()).length(), static_cast<int>(n));
  }
}

TEST(QLStringf, NullFormatGivesEmpty) {
  // A null format gives an empty text, not a null one; the casts choose between the wide and
  // narrow constructors.
  EXPECT_TRUE(QL_stringf(static_cast<const char16_t*>(nullptr)).equals(u""));
  EXPECT_TRUE(QL_stringf(static_cast<const char*>(nullptr)).equals(u""));
  EXPECT_TRUE(QL_stringf(u"").equals(u""));
}

}  // namespace
