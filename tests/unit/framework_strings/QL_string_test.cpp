/*
 * Exercises QL_string and its free helpers: Base64 both ways, the difference between a null and an
 * empty text, the separate narrow copy, changes made from a string's own buffer, slices, and the
 * wiping of released memory. Most groups walk a table of cases and print the failing row through
 * narrow, which copes with null. The byte decoding tests go through decode, which owns and frees
 * the returned buffer. The wiping tests start a FreedMemoryWatch first, let all strings die in an
 * inner scope, and only then read its counters.
 */
#include "framework/QL_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FreedMemoryWatch.h"
#include "platform/codepage.h"

namespace {

// Typed as a wide pointer because QL_string also takes const char* and const QL_string* pointers;
// a bare nullptr would not say which one is meant.
const WCHAR* const kNull = nullptr;

// Null gets a visible marker, so a failure message tells it apart from an empty text.
std::string narrow(const WCHAR* text) {
  return text == nullptr ? "<null>" : zph::platform::utf16_to_utf8(text);
}

// Returns an empty vector both for a refusal and for a text that holds no bytes; callers who must
// tell these apart pass ok.
std::vector<uint8_t> decode(const WCHAR* text, bool* ok = nullptr) {
  QL_string s(text);
  // Pointer and length start as junk, so a call that reports success without setting them cannot
  // pass for an empty result.
  uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
  unsigned length = 12345;
  bool result = s.base64_to_bytes(&bytes, &length, 0);
  if (ok != nullptr) *ok = result;
  if (!result) return {};
  std::vector<uint8_t> out(bytes, bytes + length);
  // The bytes were copied into the vector first, because the buffer ends here. A refusal returned
  // earlier and has nothing to free.
  QL_free_bytes(bytes, length);
  return out;
}

// ---- Base64 -------------------------------------------------------------------------

struct EncodeCase {
  std::vector<uint8_t> bytes;
  const WCHAR* text;
};

TEST(QLStringBase64, EncodesWithPaddingAndNoLineBreaks) {
  std::vector<uint8_t> long_input(100, 0xAB);
  QL_string long_text(long_input.data(), 100, 0);
  // 100 bytes are 33 full groups of three and one byte over, so 34 groups of four characters: 136.
  EXPECT_EQ(long_text.length(), 136);
  EXPECT_EQ(std::u16string(long_text.wstr()).find(u'\n'), std::u16string::npos);

  // The lengths cover all three remainders: three bytes need no padding, two need one '=', one
  // needs two. FF FE FD splits into the six-bit values 63, 63, 59 and 61, which reach the '/' end
  // of the alphabet.
  const EncodeCase cases[] = {
      {{'a', 'b', 'c'}, u"YWJj"}, {{'a', 'b'}, u"YWI="}, {{'a'}, u"YQ=="},
      {{}, u""},                  {{0xFF, 0xFE, 0xFD}, u"//79"},
      {{0, 0, 0, 0}, u"AAAAAA=="},
  };
  for (const EncodeCase& c : cases) {
    // An empty vector may hand over a null pointer here. With length 0 the result must still be an
    // empty text, whereas null with length 3, below, gives a null one.
    QL_string s(c.bytes.data(), static_cast<unsigned>(c.bytes.size()), 0);
    EXPECT_TRUE(s.equals(c.text)) << narrow(s.wstr()) << " for " << narrow(c.text);
  }
  // The last argument selects the mode. With 1 instead of 0 the same valid bytes give a null text.
  EXPECT_EQ(QL_string(cases[0].bytes.data(), 3, 1).wstr(), nullptr);
  EXPECT_EQ(QL_string(nullptr, 3, 0).wstr(), nullptr);
}

struct DecodeCase {
  const WCHAR* text;
  std::vector<uint8_t> bytes;
};

// Malformed texts included; under ASan any write past the decoded bytes fails the run.
TEST(QLStringBase64, DecodesToWhatTheGroupsHold) {
  // Characters outside the alphabet, such as the line break, are skipped, and each complete group
  // of four then counts for itself. "YQ==YWJj" is one byte from the first group plus three from
  // the second, four in all. Padding that leaves fewer than two usable characters in a group, as
  // in "Y===", yields nothing.
  const DecodeCase cases[] = {
      {u"YWJj", {'a', 'b', 'c'}},
      {u"YW\r\nJj", {'a', 'b', 'c'}},
      {u"YWI=", {'a', 'b'}},
      {u"YQ==", {'a'}},
      {u"AAAA=", {0, 0, 0}},          // was sized for 2 bytes and written with 3
      {u"=", {}},                      // the count underflowed
      {u"==", {}},
      {u"====", {}},
      {u"Y===", {}},
      {u"=AAA", {}},
      {u"YQ==YWJj", {'a', 'a', 'b', 'c'}},  // was reported as 6 bytes, 2 of them unset
      {u"YWJjY", {'a', 'b', 'c'}},          // a trailing partial group is ignored
      {u"YWJjYQ=", {'a', 'b', 'c'}},
      {u"", {}},
      {u"!!**", {}},
  };
  for (const DecodeCase& c : cases) {
    bool ok = false;
    EXPECT_EQ(decode(c.text, &ok), c.bytes) << narrow(c.text);
    // Malformed text still counts as success, with whatever bytes its groups hold; refusal is kept
    // for null text and other modes.
    EXPECT_TRUE(ok) << narrow(c.text);
  }
}

// Lengths 0 to 69 pass through every remainder of three many times, with and without padding.
TEST(QLStringBase64, RoundTripsEveryLength) {
  std::vector<uint8_t> bytes;
  for (unsigned n = 0; n < 70; ++n) {
    // The vector holds exactly n bytes here because it grows by one at the end of each pass;
    // pushing before the check would break that match.
    QL_string text(bytes.data(), n, 0);
    EXPECT_EQ(decode(text.wstr()), bytes) << n;
    // The odd factor 37 makes all 70 values differ modulo 256 (11, 48, 85 and so on), so swapped
    // or repeated bytes show up.
    bytes.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

// A refusal must also set the caller's pointer to null, so that freeing or testing it afterwards
// does not touch a stale address.
TEST(QLStringBase64, RefusesNullTextAndOtherModes) {
  QL_string null_text(kNull);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
  unsigned length = 0;
  EXPECT_FALSE(null_text.base64_to_bytes(&bytes, &length, 0));
  EXPECT_EQ(bytes, nullptr);
  // Set to junk again, since the first refusal left null there and would hide a second one that
  // writes nothing.
  bytes = reinterpret_cast<uint8_t*>(1);
  EXPECT_FALSE(QL_string(u"YWJj").base64_to_bytes(&bytes, &length, 1));
  EXPECT_EQ(bytes, nullptr);
}

struct TextDecodeCase {
  const WCHAR* base64;
  UINT code_page;
  const WCHAR* text;
};

// Unlike base64_to_bytes, base64_decode does not skip foreign characters: it ends at the first one
// and keeps the whole bytes gathered so far. "YW" before a line break holds 12 bits, so one byte,
// 'a'; a lone "Y" holds six bits and gives none.
TEST(QLStringBase64, DecodesTextUpToTheFirstForeignCharacter) {
  const TextDecodeCase cases[] = {
      {u"YWJj", CP_ACP, u"abc"},
      {u"YWI", CP_ACP, u"ab"},        // a final group of three gives two bytes
      {u"YQ", CP_ACP, u"a"},
      {u"Y", CP_ACP, u""},
      {u"YWI=Y2Rl", CP_ACP, u"ab"},   // stops at '='
      {u"YW\r\nJj", CP_ACP, u"a"},    // and at a line break
      {u"w6nigqw=", CP_UTF8, u"\u00e9\u20ac"},
      {u"6YA=", CP_ACP, u"\u00e9\u20ac"},
      {u"", CP_ACP, u""},
  };
  for (const TextDecodeCase& c : cases) {
    // The code page decides how the decoded bytes become text. "6YA=" holds E9 80, which the ANSI
    // page reads as two characters, while the UTF-8 row needs five bytes for the same two.
    QL_string decoded = QL_string(c.base64).base64_decode(c.code_page);
    EXPECT_TRUE(decoded.equals(c.text)) << narrow(c.base64) << " gave " << narrow(decoded.wstr());
  }
}

// ---- null and empty -----------------------------------------------------------------

struct CompareCase {
  const WCHAR* own;
  const WCHAR* other;
  bool equals;
  bool equals_nocase;
};

// Null equals only null, and an empty text equals only an empty one. Blanks count, and a shorter
// text is not equal to a longer one it begins.
TEST(QLStringCompare, NullAndEmptyAreDifferent) {
  const CompareCase cases[] = {
      {nullptr, nullptr, true, true},  {nullptr, u"", false, false},
      {u"", nullptr, false, false},    {u"", u"", true, true},
      {u"1", u"1", true, true},        {u" 1", u"1", false, false},
      {u"true", u"TRUE", false, true}, {u"abc", u"abd", false, false},
      {u"ab", u"abc", false, false},   {u"\u00e9", u"\u00c9", false, false},  // ASCII folding only
  };
  for (const CompareCase& c : cases) {
    QL_string own(c.own);
    QL_string other(c.other);
    SCOPED_TRACE(narrow(c.own) + " vs " + narrow(c.other));
    EXPECT_EQ(own.equals(c.other), c.equals);
    EXPECT_EQ(own.equals_nocase(c.other), c.equals_nocase);
    // differs takes a QL_string where equals takes a pointer; both must agree on every row, the
    // null ones included.
    EXPECT_EQ(own.differs(other), !c.equals);
  }
}

TEST(QLStringCompare, EmptinessAndLength) {
  // A default-constructed string is empty, not null. is_empty and length cannot tell the two
  // apart; equals and wstr can.
  EXPECT_TRUE(QL_string().equals(u""));
  EXPECT_TRUE(QL_string(kNull).is_empty());
  EXPECT_TRUE(QL_string(u"").is_empty());
  EXPECT_FALSE(QL_string(u" ").is_empty());
  EXPECT_EQ(QL_string(kNull).length(), 0);
  EXPECT_EQ(QL_string(u"abc").length(), 3);
}

TEST(QLStringConstruct, CopiesKeepNullness) {
  QL_string null_text(kNull);
  EXPECT_EQ(QL_string(null_text).wstr(), nullptr);
  // A null pointer to a QL_string is accepted and gives a null text; the cast picks that
  // constructor.
  EXPECT_EQ(QL_string(static_cast<const QL_string*>(nullptr)).wstr(), nullptr);
  EXPECT_EQ(QL_string(&null_text).wstr(), nullptr);
  QL_string text(u"x");
  EXPECT_TRUE(QL_string(&text).equals(u"x"));
  EXPECT_EQ(QL_string(static_cast<const char*>(nullptr)).wstr(), nullptr);
  // Narrow input is read with the ANSI code page: byte E9 becomes U+00E9 and byte 80 becomes
  // U+20AC.
  EXPECT_TRUE(QL_string("caf\xE9 \x80").equals(u"caf\u00e9 \u20ac"));
  EXPECT_TRUE(QL_string("").equals(u""));
  QL_string moved(std::move(text));
  EXPECT_TRUE(moved.equals(u"x"));
}

TEST(QLStringConstruct, Numbers) {
  // The largest unsigned value guards against a signed conversion, which would print -1.
  EXPECT_TRUE(QL_string(UINT64_MAX, 1).equals(u"18446744073709551615"));
  EXPECT_TRUE(QL_string(0, 1).equals(u"0"));
  // Only the modes 0 and 1 are known for numbers; others on either side give a null text, not a
  // default format.
  EXPECT_EQ(QL_string(5, 2).wstr(), nullptr);
  EXPECT_EQ(QL_string(5, -1).wstr(), nullptr);
}

TEST(QLStringConstruct, ResourceIdsBeyond32BitsNameNoString) {
  // The low 32 bits of this id are 0x5A. Cutting the id down would look up string 90 instead of
  // finding nothing.
  EXPECT_EQ(QL_string(0x10000005AULL, 0).wstr(), nullptr);
}

// ---- narrow copy --------------------------------------------------------------------

TEST(QLStringAnsi, ConvertsWithTheAnsiCodePage) {
  QL_string s(u"caf\u00e9 \u20ac \u4e00");
  // U+4E00 has no place in the ANSI code page and turns into '?', while U+20AC maps to the single
  // byte 80.
  EXPECT_STREQ(s.to_ansi(), "caf\xE9 \x80 ?");
  EXPECT_EQ(QL_string(kNull).to_ansi(), nullptr);
  s.set_ansi("other");
  s = kNull;  // frees the wide text only
  EXPECT_EQ(s.wstr(), nullptr);
  QL_string probe(u"y");
  probe.set_ansi("kept");
  probe = kNull;
  // Giving up the narrow copy must work when the wide text is already gone, and must not bring a
  // wide text back.
  probe.set_ansi(nullptr);
  EXPECT_EQ(probe.wstr(), nullptr);
}

TEST(QLStringAnsi, SetAnsiFromItsOwnCopy) {
  QL_string s(u"abc");
  const char* own = s.to_ansi();
  // own points into the very copy being replaced, so the new one has to be made before the old one
  // is freed.
  s.set_ansi(own);
  EXPECT_STREQ(s.to_ansi(), "abc");
}

// ---- changing the text --------------------------------------------------------------

TEST(QLStringChange, AssignAndAppendFromItsOwnText) {
  QL_string s(u"abcdef");
  // The source lies inside the buffer that the call replaces. Freeing before copying would read
  // released memory, and the same holds for each append below.
  s.assign(s.wstr() + 2);
  EXPECT_TRUE(s.equals(u"cdef"));
  s.append(s.wstr());
  EXPECT_TRUE(s.equals(u"cdefcdef"));
  // Offset 6 in "cdefcdef" leaves "ef", so only the end of the own text is added.
  s.append(s.wstr() + 6);
  EXPECT_TRUE(s.equals(u"cdefcdefef"));
  s = s.wstr();
  EXPECT_TRUE(s.equals(u"cdefcdefef"));
  const QL_string& same = s;  // a self-assignment the compiler does not flag
  s = same;
  EXPECT_TRUE(s.equals(u"cdefcdefef"));
  s += s;
  EXPECT_TRUE(s.equals(u"cdefcdefefcdefcdefef"));
}

TEST(QLStringChange, AppendAndConcatenate) {
  QL_string null_text(kNull);
  EXPECT_TRUE((null_text + u"x").equals(u"x"));
  // Concatenation always produces a text, so null plus null is empty; append on a null string,
  // below, leaves it null.
  EXPECT_TRUE((null_text + nullptr).equals(u""));
  EXPECT_EQ(null_text.wstr(), nullptr);
  null_text.append(nullptr);
  EXPECT_EQ(null_text.wstr(), nullptr);
  null_text.append(u"a");
  EXPECT_TRUE(null_text.equals(u"a"));

  QL_string s(u"ab");
  QL_string copy = (s += u"cd");
  EXPECT_TRUE(copy.equals(u"abcd"));
  EXPECT_TRUE(s.equals(u"abcd"));
  copy.append(u"!");
  EXPECT_TRUE(s.equals(u"abcd"));  // += returned a copy
  // Appending a null string changes nothing and does not turn the text into null.
  s += QL_string(kNull);
  EXPECT_TRUE(s.equals(u"abcd"));
  EXPECT_TRUE((s + u"e").equals(u"abcde"));
  EXPECT_TRUE(s.equals(u"abcd"));
}

TEST(QLStringChange, ClearGivesEmptyTexts) {
  QL_string s(kNull);
  // clear makes even a null string an empty one, while assigning null goes the other way.
  s.clear();
  EXPECT_TRUE(s.equals(u""));
  s.assign(nullptr);
  EXPECT_EQ(s.wstr(), nullptr);
}

// result is read only where ok is true; in the refused rows the output must keep its old text.
struct SliceCase {
  const WCHAR* text;
  unsigned start;
  unsigned count;
  bool ok;
  const WCHAR* result;
};

// The start must lie inside the text even for a count of 0, so start 6 of 6 is refused. The count
// must fit in what remains: from 2 there are 4 left, and 0xFFFFFFFE is too many although the
// 32-bit sum with 2 is 0.
TEST(QLStringSlice, SubstringChecksWithoutWrapping) {
  const SliceCase cases[] = {
      {u"abcdef", 2, 3, true, u"cde"},   {u"abcdef", 4, 3, false, nullptr},
      {u"abcdef", 4, 2, true, u"ef"},    {u"abcdef", 0, 6, true, u"abcdef"},
      {u"abcdef", 3, 0, true, u""},      {u"abcdef", 6, 0, false, nullptr},
      {u"abcdef", 2, 0xFFFFFFFFu, false, nullptr},
      {u"abcdef", 2, 0xFFFFFFFEu, false, nullptr},  // 2 + count wraps to 0
      {u"", 0, 0, false, nullptr},       {nullptr, 0, 0, false, nullptr},
  };
  for (const SliceCase& c : cases) {
    QL_string s(c.text);
    QL_string out(u"untouched");
    SCOPED_TRACE(narrow(c.text) + " " + std::to_string(c.start) + "," + std::to_string(c.count));
    EXPECT_EQ(s.substring(out, c.start, c.count), c.ok);
    EXPECT_TRUE(out.equals(c.ok ? c.result : u"untouched"));
  }
}

TEST(QLStringSlice, Tail) {
  QL_string s(u"abcdef");
  QL_string out(u"untouched");
  // The argument is the number of leading characters to drop. 5 of 6 leaves "f"; 6 is refused
  // instead of giving an empty text.
  EXPECT_FALSE(s.tail(out, 6));
  EXPECT_TRUE(out.equals(u"untouched"));
  EXPECT_TRUE(s.tail(out, 5));
  EXPECT_TRUE(out.equals(u"f"));
  EXPECT_FALSE(QL_string(kNull).tail(out, 0));
  EXPECT_TRUE(s.tail(s, 2));  // into itself
  EXPECT_TRUE(s.equals(u"cdef"));
  // Source and destination are the same object, so the slice must be copied out before the old
  // text goes: "cdef" from 1 for 2 gives "de".
  EXPECT_TRUE(s.substring(s, 1, 2));
  EXPECT_TRUE(s.equals(u"de"));
}

TEST(QLStringDup, CopiesAndNulls) {
  // The caller owns the copy, which outlives the temporary string and must go back through
  // QL_free_string.
  WCHAR* copy = QL_string(u"abc").dup();
  EXPECT_EQ(std::u16string(copy), u"abc");
  QL_free_string(copy);
  EXPECT_EQ(QL_string(kNull).dup(), nullptr);
  EXPECT_EQ(QL_dup_string(nullptr), nullptr);
}

// ---- wiping -------------------------------------------------------------------------

const char16_t kSecret[] = u"S3cr3t-P@ss!";
// The same 12 characters as the wide secret, one byte each, so either form can be searched for in
// freed memory.
const char kNarrowSecret[] = "S3cr3t-P@ss!";

// Control for the two tests below: it proves that the watch finds a block freed without wiping.
// Otherwise their count of 0 could come from a watch that sees nothing.
TEST(QLStringWipe, TheWatchSeesAnUnwipedBlock) {
  zph::test::FreedMemoryWatch watch(kSecret, sizeof(kSecret) - 2);
  zph::test::freeUnwipedCopy(kSecret, sizeof(kSecret));
  EXPECT_EQ(watch.blocksHoldingPattern(), 1u);
}

TEST(QLStringWipe, NoWideCopyOfASecretIsLeftInFreedMemory) {
  // The pattern leaves out the two-byte terminator; a secret followed by more text, as after the
  // append below, would otherwise go unnoticed.
  zph::test::FreedMemoryWatch watch(kSecret, sizeof(kSecret) - 2);
  {
    QL_string s(kSecret);
    s = kNull;  // the case the text is given up by assigning null
    s.assign(kSecret);
    s.append(u" and more");  // the old text is freed
    s.assign(u"other");
    QL_string t(kSecret);
    t.clear();
    QL_string u(kSecret);
    QL_string v(u);
    // The concatenation builds its result from v, so any intermediate buffers it frees are checked
    // too.
    QL_string w = v + u"!";
    QL_string x(u);
    x += u"?";
    QL_string out;
    // 12 is the full length, so out holds the whole secret; the tail call then replaces it and
    // frees that buffer.
    EXPECT_TRUE(u.substring(out, 0, 12));
    EXPECT_TRUE(u.tail(out, 0));
    QL_stringf f(u"%s", kSecret);
    QL_stringf converted(u"%S", kNarrowSecret);  // the formatter's converted copy
    QL_string from_ansi(kNarrowSecret);
    from_ansi.to_ansi();
    WCHAR* copy = u.dup();
    QL_free_string(copy);
  }
  // Shows that the watch really saw the frees of this scope, which gives the zero below its
  // meaning.
  EXPECT_GT(watch.blocksFreed(), 10u);
  EXPECT_EQ(watch.blocksHoldingPattern(), 0u);
}

TEST(QLStringWipe, NoNarrowCopyOrDecodedByteIsLeftInFreedMemory) {
  // Leaves out the one-byte terminator, for the same reason as in the wide test.
  zph::test::FreedMemoryWatch watch(kNarrowSecret, sizeof(kNarrowSecret) - 1);
  {
    QL_string s(kSecret);
    s.to_ansi();
    s.to_ansi();  // replaces the first copy
    s.set_ansi(kNarrowSecret);
    QL_string t(kNarrowSecret);
    QL_stringf f("%s", kNarrowSecret);
    // "S3cr3t-P@ss!" in Base64, decoded both ways.
    QL_string b64(reinterpret_cast<const uint8_t*>(kNarrowSecret), 12, 0);
    QL_string decoded = b64.base64_decode(CP_ACP);
    EXPECT_TRUE(decoded.equals(kSecret));
    uint8_t* bytes = nullptr;
    unsigned length = 0;
    ASSERT_TRUE(b64.base64_to_bytes(&bytes, &length, 0));
    EXPECT_EQ(length, 12u);
    // The decoded bytes are the secret itself, so this free has to wipe them as well; it gets the
    // length along with the pointer.
    QL_free_bytes(bytes, length);
  }
  EXPECT_EQ(watch.blocksHoldingPattern(), 0u);
}

}  // namespace
