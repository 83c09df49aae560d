/*
 * Checks printf-style formatting into char and char16_t text against exact expected strings. In
 * the table tests the rows call format while the array is being built, and expect_all then
 * compares the finished results. Other tests call zph_snprintf and zph_snwprintf directly for
 * return values and cut output, and a small variadic function drives vformat through a va_list.
 * Sizes follow the Windows model: %ld is 32 bits wide, and plain %s means narrow text in a narrow
 * format but wide text in a wide one.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

using zph::platform::format;
using zph::platform::vformat;

namespace {

// Text is std::string for narrow results and std::u16string for wide ones. The label stays a char
// string in both cases so that gtest can stream it into the failure message.
template <typename Text>
struct Case {
  const char* what;  // names the case in a failure
  Text expected;
  Text actual;
};

// Taking the array by reference lets N be deduced, so a new row needs no other edit. EXPECT_EQ
// does not end the loop on a mismatch, so one run reports the later failing rows too.
template <typename Text, size_t N>
void expect_all(const Case<Text> (&cases)[N]) {
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.actual) << c.what;
}

// Arguments shorter than int arrive as int, so the size prefix has to cut them back: 65535 read as
// a short is -1, and 65536 + 5 leaves 5. Values such as 1 << 40 do not fit in 32 bits and so show
// that %Iu and %zu read the full width. Rows with a second conversion check that the argument list
// is left at the next value: after 8589934592 (1 << 33), %d must still find 7.
TEST(FormatTest, IntegerConversionsAndSizePrefixes) {
  const Case<std::string> cases[] = {
      {"%d", "42", format("%d", 42)},
      {"%i", "-7", format("%i", -7)},
      {"%u of -1", "4294967295", format("%u", -1)},
      {"%o", "10", format("%o", 8)},
      {"%x", "ff", format("%x", 255)},
      {"%X", "FF", format("%X", 255)},
      {"%hd wraps to short", "-1", format("%hd", 65535)},
      {"%hu", "5", format("%hu", 65536 + 5)},
      {"%hhd", "-1", format("%hhd", 255)},
      {"%hhu", "255", format("%hhu", -1)},
      {"%ld is 32-bit", "-5", format("%ld", static_cast<LONG>(-5))},
      {"%lu", "4294967295", format("%lu", static_cast<ULONG>(0xFFFFFFFFu))},
      {"%lx", "deadbeef", format("%lx", static_cast<DWORD>(0xDEADBEEFu))},
      {"%lld", "-9223372036854775808", format("%lld", LLONG_MIN)},
      {"%llu", "18446744073709551615", format("%llu", ULLONG_MAX)},
      {"%I64d", "-1", format("%I64d", static_cast<int64_t>(-1))},
      {"%I64x", "123456789abcdef0", format("%I64x", static_cast<uint64_t>(0x123456789ABCDEF0ull))},
      {"%I64u then %d", "8589934592 7", format("%I64u %d", static_cast<uint64_t>(1) << 33, 7)},
      {"%I32d", "-3", format("%I32d", static_cast<int32_t>(-3))},
      {"%I32x then %d", "ffffffff 9", format("%I32x %d", static_cast<uint32_t>(0xFFFFFFFFu), 9)},
      {"%Id", "-2", format("%Id", static_cast<INT_PTR>(-2))},
      {"%Iu", "1099511627776", format("%Iu", static_cast<size_t>(1) << 40)},
      {"%zu", "1099511627776", format("%zu", static_cast<size_t>(1) << 40)},
      {"%d INT_MIN", "-2147483648", format("%d", INT_MIN)},
  };
  expect_all(cases);
}

// Covers what happens when flags meet: '-' beats '0', '+' beats the space, and a precision
// switches off '0' for integers. For %8.3d of -7 the precision first gives 007, the sign makes it
// -007, and four spaces then fill the width of 8.
TEST(FormatTest, FlagsWidthAndPrecision) {
  // A negative '*' width means left-justify in its absolute value, while a negative '*' precision
  // counts as no precision. Zero has its own rules: %.0d prints nothing, %#x drops the 0x, and
  // %#.0o still prints one 0. In %#010x the prefix counts towards the width, leaving eight digits.
  const Case<std::string> cases[] = {
      {"%5d", "   42", format("%5d", 42)},
      {"%-5d|", "42   |", format("%-5d|", 42)},
      {"%05d", "-0042", format("%05d", -42)},
      {"%-05d|", "-42  |", format("%-05d|", -42)},
      {"%+d", "+5", format("%+d", 5)},
      {"%+d negative", "-5", format("%+d", -5)},
      {"% d", " 5", format("% d", 5)},
      {"%+ d", "+5", format("%+ d", 5)},
      {"%+u ignores +", "5", format("%+u", 5u)},
      {"%.3d", "007", format("%.3d", 7)},
      {"%.0d of 0", "", format("%.0d", 0)},
      {"%8.3d", "    -007", format("%8.3d", -7)},
      {"%08.3d: 0 ignored with precision", "     007", format("%08.3d", 7)},
      {"%#x", "0xff", format("%#x", 255)},
      {"%#X", "0XFF", format("%#X", 255)},
      {"%#x of 0", "0", format("%#x", 0)},
      {"%#010x", "0x000000ff", format("%#010x", 255)},
      {"%#o", "010", format("%#o", 8)},
      {"%#o of 0", "0", format("%#o", 0)},
      {"%#.0o of 0", "0", format("%#.0o", 0)},
      {"%*d", "   42", format("%*d", 5, 42)},
      {"%-*d|", "42   |", format("%-*d|", 5, 42)},
      {"%*d negative star", "42   |", format("%*d|", -5, 42)},
      {"%.*d", "0007", format("%.*d", 4, 7)},
      {"%.*d negative star", "7", format("%.*d", -1, 7)},
      {"%*.*d", "   007", format("%*.*d", 6, 3, 7)},
      {"%5s", "  abc", format("%5s", "abc")},
      {"%-5s|", "abc  |", format("%-5s|", "abc")},
      {"%.2s", "ab", format("%.2s", "abc")},
      {"%.*s", "a", format("%.*s", 1, "abc")},
      {"%3c", "  A", format("%3c", 'A')},
      {"%-3c|", "A  |", format("%-3c|", 'A')},
      {"%%", "5%", format("%d%%", 5)},
      {"%.2f", "3.14", format("%.2f", 3.14159)},
      {"%8.3f", "   3.142", format("%8.3f", 3.14159)},
      {"%e", "1.500000e+00", format("%e", 1.5)},
  };
  expect_all(cases);
}

// The digits are zero-filled to 16 with no 0x prefix, and null gets no special text. A larger
// width pads with spaces, so %20p puts four in front of the 16 digits.
TEST(FormatTest, PointersAreSixteenUpperCaseDigits) {
  const Case<std::string> cases[] = {
      {"%p", "00000000DEADBEEF", format("%p", reinterpret_cast<void*>(0xDEADBEEFull))},
      {"%p null", "0000000000000000", format("%p", nullptr)},
      {"%20p", "    0000000000001234", format("%20p", reinterpret_cast<void*>(0x1234))},
      {"%p then %d", "00000000000000AB 3", format("%p %d", reinterpret_cast<void*>(0xAB), 3)},
  };
  expect_all(cases);
  EXPECT_EQ(u"0000000000001234", format(u"%p", reinterpret_cast<void*>(0x1234)));
}

// In a narrow format %S, %C and the l and w prefixes take wide text, which is converted to single
// ANSI bytes: U+20AC becomes 0x80, and a character without a byte, such as U+03A9, becomes '?'. A
// null string prints as (null) whichever width was asked for.
TEST(FormatTest, NarrowFormatStringsAndCharacters) {
  const char* null_text = nullptr;
  const char16_t* null_wide = nullptr;
  const Case<std::string> cases[] = {
      {"%s narrow", "abc", format("%s", "abc")},
      {"%hs narrow", "abc", format("%hs", "abc")},
      {"%S wide", "wide", format("%S", u"wide")},
      {"%ls wide", "wide", format("%ls", u"wide")},
      {"%ws wide", "wide", format("%ws", u"wide")},
      {"%S to ANSI", "\xE9\x80", format("%S", u"\u00E9\u20AC")},
      {"%S unmappable", "a?b", format("%S", u"a\u03A9b")},
      {"%.2S", "ab", format("%.2S", u"abc")},
      {"%s null", "(null)", format("%s", null_text)},
      {"%S null", "(null)", format("%S", null_wide)},
      {"%c", "A", format("%c", 'A')},
      {"%C wide", "\x80", format("%C", static_cast<int>(u'\u20AC'))},
      {"%lc wide", "?", format("%lc", static_cast<int>(u'\u03A9'))},
      {"%hc narrow", "z", format("%hc", 'z')},
  };
  expect_all(cases);
}

// The roles swap here: plain %s and %c take wide text, while %S, %C and the h prefix take narrow
// text and widen it. Byte 0x81 comes through as U+0081 instead of being replaced. Where char is
// signed, '\x80' reaches %C as -128, so the conversion has to use its low byte to find U+20AC.
TEST(FormatTest, WideFormatStringsAndCharacters) {
  const char* null_text = nullptr;
  const char16_t* null_wide = nullptr;
  const Case<std::u16string> cases[] = {
      {"%s wide", u"wide", format(u"%s", u"wide")},
      {"%ls wide", u"wide", format(u"%ls", u"wide")},
      {"%S narrow", u"narrow", format(u"%S", "narrow")},
      {"%hs narrow", u"narrow", format(u"%hs", "narrow")},
      {"%S from ANSI", u"\u00E9\u20AC\u0081", format(u"%S", "\xE9\x80\x81")},
      {"%5S", u"   ab", format(u"%5S", "ab")},
      {"%.1S", u"a", format(u"%.1S", "ab")},
      {"%s null", u"(null)", format(u"%s", null_wide)},
      {"%S null", u"(null)", format(u"%S", null_text)},
      {"%c wide", u"\u03A9", format(u"%c", static_cast<int>(u'\u03A9'))},
      {"%C narrow", u"\u20AC", format(u"%C", '\x80')},
      {"%hc narrow", u"A", format(u"%hc", 'A')},
      {"%wc wide", u"\u03A9", format(u"%wc", static_cast<int>(u'\u03A9'))},
      {"literal text kept", u"\u03A9-5-\U0001F600", format(u"\u03A9-%d-\U0001F600", 5)},
      {"numbers", u"-0042 0x1f 00007", format(u"%05d %#x %.5u", -42, 31, 7u)},
      {"%I64d", u"-9223372036854775808", format(u"%I64d", static_cast<int64_t>(LLONG_MIN))},
      {"trace line", u"Error 3 being constructed at file.cpp:17.\n",
       format(u"Error %i being constructed at %S:%i.\n", 3, "file.cpp", 17)},
  };
  expect_all(cases);
}

// The pointer still has to be taken from the argument list, or %d would read it in place of 5.
// Standard printf would store 1 here, the count of characters before %n, so an unchanged 1234
// shows that nothing was stored.
TEST(FormatTest, PercentNConsumesItsArgumentAndWritesNothing) {
  int untouched = 1234;
  EXPECT_EQ("ab5", format("a%nb%d", &untouched, 5));
  EXPECT_EQ(1234, untouched);
  EXPECT_EQ(u"ab5", format(u"a%nb%d", &untouched, 5));
  EXPECT_EQ(1234, untouched);
}

// Covers unknown conversions, formats that end inside a conversion, and a width too large for int.
// One bad conversion discards the whole result: "abc%" gives an empty string, not "abc".
TEST(FormatTest, MalformedFormatAnswersMinusOneAndEmpty) {
  const char* narrow[] = {"%k", "abc%", "%5", "%I64", "%-", "%.", "%99999999999d"};
  for (const char* f : narrow) {
    // The buffer starts with text in it, so finding it empty proves that the failing call wrote a
    // terminator.
    char buffer[16] = "unchanged";
    EXPECT_EQ(-1, zph_snprintf(buffer, sizeof buffer, f, 1)) << f;
    EXPECT_STREQ("", buffer) << f;
    EXPECT_EQ("", format(f, 1)) << f;
  }
  const char16_t* wide[] = {u"%k", u"x%", u"%l", u"%\u03A9"};
  for (const char16_t* f : wide) {
    char16_t buffer[16] = u"unchanged";
    // The size counts char16_t units, so sizeof buffer, at least 32, would overstate the room.
    EXPECT_EQ(-1, zph_snwprintf(buffer, 16, f, 1));
    EXPECT_EQ(u"", std::u16string(buffer));
    EXPECT_EQ(u"", format(f, 1));
  }
  const char* null_format = nullptr;
  EXPECT_EQ(-1, zph_snprintf(nullptr, 0, null_format));
  EXPECT_EQ("", format(null_format));
}

// The return value is the length the full result needs, without the terminator, even when the
// buffer is too small. With 4 bytes, 12345 is stored as "123" plus a terminator and the answer is
// 5, so a result of 4 or more here means the text was cut. A null buffer with size 0 just
// measures.
TEST(FormatTest, CFunctionsCutAndAnswerTheWholeLength) {
  char buffer[4];
  EXPECT_EQ(5, zph_snprintf(buffer, sizeof buffer, "%d", 12345));
  EXPECT_STREQ("123", buffer);
  EXPECT_EQ(5, zph_snprintf(nullptr, 0, "%d", 12345));
  EXPECT_EQ(3, zph_snprintf(buffer, sizeof buffer, "%s", "abc"));
  EXPECT_STREQ("abc", buffer);

  // Filled without a terminator, so one missing after the cut would show.
  char16_t wide[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(6, zph_snwprintf(wide, 4, u"%S", "abcdef"));
  EXPECT_EQ(u"abc", std::u16string(wide));
  EXPECT_EQ(6, zph_snwprintf(wide, 0, u"%S", "abcdef"));
  // The 'a' is left from the previous call, which stored "abc".
  EXPECT_EQ(u'a', wide[0]) << "size 0 writes nothing";
  EXPECT_EQ(0, zph_snwprintf(wide, 4, u""));
  EXPECT_EQ(u'\0', wide[0]);
}

// The sizes add up as 10000 letters, a 5000-wide number and the three characters "[", "|" and "]".
// Checking the size with ASSERT stops the test before it compares and prints very long strings.
TEST(FormatTest, LongResultsAreNeverCut) {
  std::string long_text(10000, 'n');
  std::u16string long_wide(10000, u'w');
  std::string narrow = format("[%s|%5000d]", long_text.c_str(), 1);
  ASSERT_EQ(10000u + 5000u + 3u, narrow.size());
  EXPECT_EQ("[" + long_text + "|" + std::string(4999, ' ') + "1]", narrow);

  std::u16string wide = format(u"%s%S%d", long_wide.c_str(), long_text.c_str(), 77);
  ASSERT_EQ(20002u, wide.size());
  EXPECT_EQ(long_wide + std::u16string(10000, u'n') + u"77", wide);
}

// vformat reads its arguments twice (measure, then write): both passes must see them.
std::u16string through_vformat(const char16_t* f, ...) {
  // A va_list that has been walked cannot simply be walked again, so vformat needs a separate copy
  // for one of its two passes.
  va_list args;
  va_start(args, f);
  std::u16string first = vformat(f, args);
  va_end(args);
  return first;
}

TEST(FormatTest, VformatReadsArgumentsInBothPasses) {
  // The arguments differ in type, so a second pass that started from the wrong one would change
  // the text.
  EXPECT_EQ(u"1 two 3", through_vformat(u"%d %S %I64d", 1, "two", static_cast<int64_t>(3)));
}

}  // namespace
