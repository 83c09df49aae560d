/*
 * Checks the text helpers that prepare values for SQL statements: base64 in both directions, UTF-8
 * and UTF-16 conversion, quote doubling, placeholder filling, splitting, and reading columns as
 * numbers. They build on each other: a placeholder value is either quoted or base64-encoded on its
 * way into the statement, and wide text is encoded from its UTF-16 bytes. Most tests are tables of
 * input and expected output, and the conversions are also run there and back.
 */
#include "user/SqlHelpers.h"

#include <gtest/gtest.h>

#include <string>

using namespace vyr::zph::user;

namespace {

// Test data that covers all byte values: it starts 11, 48, 85, and as 37 is odd, the low byte
// repeats only after 256 steps.
std::string bytes(size_t n) {
  std::string b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<char>(i * 37 + 11));
  return b;
}

// Strips CR and LF so that the decoder can also be tried on one unbroken line.
std::string withoutBreaks(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

}  // namespace

TEST(Base64Encode, ShortInputsAndFill) {
  EXPECT_EQ(base64Encode(std::string()), "");
  EXPECT_EQ(base64Encode(std::string("f")), "Zg==");
  EXPECT_EQ(base64Encode(std::string("fo")), "Zm8=");
  EXPECT_EQ(base64Encode(std::string("foo")), "Zm9v");
  // The explicit length keeps the zero byte in the input. The bits split into 63, 63, 56 and 0,
  // which gives "//4A".
  EXPECT_EQ(base64Encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

// Line breaks come after every 76th character, including the last one of the text.
TEST(Base64Encode, LineBreaksAt76And152AndTheEnd) {
  // Offsets count the breaks already written: the second line of 76 characters starts at 78, so
  // its break is at 154, and the third is at 232. For 171 bytes that makes 228 characters plus
  // three breaks of two, 234 in total.
  struct Case {
    size_t inputBytes;
    std::vector<size_t> breaksAt;  // offsets of '\r' in the output
    size_t totalLength;
  } cases[] = {
      {56, {76}, 78},         // 75 characters and one fill, then the break
      {57, {76}, 78},         // exactly one line, break at the very end
      {58, {76}, 78 + 4},     // a final partial line has no break
      {114, {76, 154}, 156},  // two full lines
      {115, {76, 154}, 156 + 4},
      {171, {76, 154, 232}, 234},
  };
  for (const auto& c : cases) {
    std::string out = base64Encode(bytes(c.inputBytes));
    SCOPED_TRACE(c.inputBytes);
    EXPECT_EQ(out.size(), c.totalLength);
    std::vector<size_t> breaks;
    for (size_t i = 0; i < out.size(); ++i)
      if (out[i] == '\r') {
        breaks.push_back(i);
        // Reading one past a final '\r' is defined for std::string and yields '\0', so a missing
        // '\n' fails the check here.
        EXPECT_EQ(out[i + 1], '\n');
      }
    EXPECT_EQ(breaks, c.breaksAt);
    // Shows as well that the decoder passes over the line breaks the encoder put in.
    EXPECT_EQ(base64Decode(out), bytes(c.inputBytes));
  }
}

TEST(Base64Encode, WideTextIsUtf16LittleEndian) {
  // "A" is the bytes 41 00 and the euro sign AC 20, low byte first, so the encoding does not
  // depend on the machine's byte order.
  EXPECT_EQ(base64Encode(std::u16string(u"A")), "QQA=");
  EXPECT_EQ(base64Encode(std::u16string(u"\u20AC")), "rCA=");
  // 28 code units are 56 bytes: 76 characters, so the stored text ends with CR LF.
  std::string id = base64Encode(std::u16string(28, u'x'));
  EXPECT_EQ(id.size(), 78u);
  EXPECT_EQ(id.substr(76), "\r\n");
  EXPECT_EQ(base64DecodeWide(id), std::u16string(28, u'x'));
}

TEST(Base64Decode, SkipsForeignCharactersAndStopsAtFill) {
  // Four characters carry three bytes. Of an incomplete last group, two characters still hold one
  // whole byte and three hold two, while a single one has just six bits and is dropped.
  struct Case {
    const char* text;
    std::string decoded;
  } cases[] = {
      {"Zm9v", "foo"},
      {"Zm9\r\nv", "foo"},
      {" Z m 9 v\xc3\xa9", "foo"},
      {"Zg==Zm9v", "f"},     // nothing after the first '=' is read
      {"Zm9vZ", "foo"},      // one trailing value gives nothing
      {"Zm9vZg", "foof"},    // two give one byte
      {"Zm9vZm8", "foofo"},  // three give two
      {"=Zm9v", ""},
      {"", ""},
      {"!!!", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64Decode(c.text), c.decoded);
  }
  std::string big = bytes(1000);
  // Over a thousand characters without a break: the decoder must not depend on the line length.
  EXPECT_EQ(base64Decode(withoutBreaks(base64Encode(big))), big);
}

TEST(Base64DecodeWide, DropsAnOddLastByte) {
  // Three bytes make one UTF-16 unit and a half; the lone 'B' is left out and not completed with a
  // zero.
  EXPECT_EQ(base64DecodeWide(base64Encode(std::string("A\0B", 3))), u"A");
  EXPECT_EQ(base64DecodeWide(base64Encode(std::string("A\0B\0", 4))), u"AB");
}

TEST(Utf8, WideToUtf8FollowsThePlatformConversion) {
  EXPECT_EQ(wide_to_utf8(u""), "");
  EXPECT_EQ(wide_to_utf8(u"abc"), "abc");
  EXPECT_EQ(wide_to_utf8(u"\u00e9\u20ac"), "\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(wide_to_utf8(u"\U0001F600"), "\xf0\x9f\x98\x80");
  // A surrogate without its partner becomes U+FFFD, the bytes EF BF BD. The literal is split
  // because "b" would otherwise be read as another digit of the hex escape.
  EXPECT_EQ(wide_to_utf8(std::u16string(u"a\xD800"
                                        "b")),
            "a\xef\xbf\xbd"
            "b");
  // The conversion ends at the first zero unit even though the string holds five; in the next
  // check the odd fifth byte is dropped.
  EXPECT_EQ(wide_to_utf8(std::u16string(u"ab\0cd", 5)), "ab");
  EXPECT_EQ(utf16BytesToUtf8(std::string("h\0i\0!", 5)), "hi");
}

TEST(Utf8, LenientDecoderNeverFails) {
  // The row with "\xc3" and "A" is computed as for a proper pair: 3 << 6 plus the low six bits of
  // 0x41, which are 1, gives U+00C1. The last row keeps its zero, whereas wide_to_utf8 stops at
  // one.
  struct Case {
    std::string text;
    std::u16string wide;
  } cases[] = {
      {"abc", u"abc"},
      {"\xc3\xa9", u"\u00e9"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"a\xe2\x82", u"a"},  // unfinished at the end: dropped
      {"\xc3"
       "A",
       u"\u00c1"},  // following bytes count whatever their high bits
      {std::string("\0x", 2), std::u16string(u"\0x", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8_to_wide(c.text), c.wide);
  }
  // Holds characters of one to four UTF-8 bytes, the last of them a surrogate pair on the wide
  // side.
  std::u16string sample = u"Gr\u00fc\u00df \u4e16\U0001F600";
  EXPECT_EQ(utf8_to_wide(wide_to_utf8(sample)), sample);
}

TEST(EscapeSqlQuotes, DoublesOnlySingleQuotes) {
  EXPECT_EQ(escapeSqlQuotes("O'Brien"), "O''Brien");
  // Quotes that are already doubled are doubled again, so a value should be escaped exactly once.
  EXPECT_EQ(escapeSqlQuotes("a''b"), "a''''b");
  EXPECT_EQ(escapeSqlQuotes("\\\"x\n"), "\\\"x\n");
  EXPECT_EQ(escapeSqlQuotes(""), "");
}

TEST(ReplacePlaceholder, TextBase64AndIntegerForms) {
  std::string sql = "A='<<SAM>>' B='<<SAM>>'";
  replacePlaceholder(sql, "<<SAM>>", "it's", false);
  EXPECT_EQ(sql, "A='it''s' B='it''s'");

  sql = "X='<<DIRECTORY_ID>>'";
  // With the flag set the raw bytes are base64-encoded; 41 00 gives the same "QQA=" as the wide
  // text "A".
  replacePlaceholder(sql, "<<DIRECTORY_ID>>", std::string("A\0", 2), true);
  EXPECT_EQ(sql, "X='QQA='");

  sql = "[AutoID]=<<AUTO_ID>>;";
  // The integer form writes the bare number, sign included, and adds no quotes.
  replacePlaceholder(sql, "<<AUTO_ID>>", -42);
  EXPECT_EQ(sql, "[AutoID]=-42;");

  // A value holding its own placeholder is inserted once and never scanned again.
  sql = "'<<SAM>>'";
  replacePlaceholder(sql, "<<SAM>>", "x<<SAM>>y", false);
  EXPECT_EQ(sql, "'x<<SAM>>y'");

  // A value equal to the placeholder leaves the text as it is.
  sql = "'<<SAM>>'";
  replacePlaceholder(sql, "<<SAM>>", "<<SAM>>", false);
  EXPECT_EQ(sql, "'<<SAM>>'");
}

// One placeholder after the other rewrites a value that holds a later placeholder's text;
// the one-pass fill leaves every value as given.
TEST(FillPlaceholders, ValuesHoldingPlaceholderTextStayAsGiven) {
  const std::string tmpl = "DN='<<USERDN>>' SAM='<<SAM>>' ID='<<DIRECTORY_ID>>' DN2='<<USERDN>>'";
  std::string sequential = tmpl;
  replacePlaceholder(sequential, "<<USERDN>>", "cn=<<SAM>>", false);
  replacePlaceholder(sequential, "<<SAM>>", "o'k", false);
  // The first call puts <<SAM>> into both DN values, and the second then replaces it there as well
  // as in its own place. The ID has not been filled yet.
  EXPECT_EQ(sequential, "DN='cn=o''k' SAM='o''k' ID='<<DIRECTORY_ID>>' DN2='cn=o''k'");

  std::string filled = tmpl;
  // The last member of each entry chooses base64 over quote doubling, as the flag of
  // replacePlaceholder does.
  fillPlaceholders(filled, {{"<<USERDN>>", "cn=<<SAM>>", false},
                            {"<<SAM>>", "o'k", false},
                            {"<<DIRECTORY_ID>>", std::string("A\0", 2), true}});
  EXPECT_EQ(filled, "DN='cn=<<SAM>>' SAM='o''k' ID='QQA=' DN2='cn=<<SAM>>'");
}

TEST(SplitString, AtTheFirstBackslash) {
  // Filled beforehand to show that a failed split leaves both outputs untouched.
  std::u16string before = u"keep", after = u"keep";
  EXPECT_FALSE(splitString(u"nobackslash", before, after, u"\\"));
  EXPECT_EQ(before + u"|" + after, u"keep|keep");
  struct Case {
    const char16_t* text;
    const char16_t* split;  // before|after
  } cases[] = {
      {u"DOM\\user", u"DOM|user"}, {u"DOM\\", u"DOM|"}, {u"a\\b\\c", u"a|b\\c"}, {u"\\x", u"|x"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(splitString(c.text, before, after, u"\\"));
    EXPECT_EQ(before + u"|" + after, c.split);
  }
}

TEST(MakeDeleteUserQuery, InsertsTheStoredText) {
  // The argument is the base64 text as the table stores it; it is not encoded a second time.
  EXPECT_EQ(makeDeleteUserQuery("QQA="), "DELETE FROM [ZPHUsers] where [DirectoryId]='QQA=';");
}

TEST(GetColumnAs, ReadsLeadingNumbersOrZero) {
  vyr::zph::db::RecordSet records;
  const char* names[] = {"v"};
  records.setColumns(1, names);
  // Each text pairs by position with an entry of expected below, so the two lists have to be
  // changed together.
  const char* texts[] = {
      "12abc", "", "abc", " -5", "99999999999", "1", "2", "0", "9223372036854775807"};
  for (const char* t : texts) {
    const char* values[] = {t};
    records.addRow(1, values);
  }
  // A number too large for the type reads as 0 and is not cut off, as 99999999999 shows for int.
  // For bool just the value 1 counts as true; 2 and 12 do not.
  struct Expect {
    int asInt;
    int64_t asInt64;
    bool asBool;
  } expected[] = {{12, 12, false}, {0, 0, false},           {0, 0, false},
                  {-5, -5, false}, {0, 99999999999, false}, {1, 1, true},
                  {2, 2, false},   {0, 0, false},           {0, INT64_MAX, false}};
  for (const auto& e : expected) {
    auto row = records.next();
    ASSERT_NE(row, nullptr);
    SCOPED_TRACE((*row)[0]);
    EXPECT_EQ(getColumnAs<int>(records, "v", row), e.asInt);
    EXPECT_EQ(getColumnAs<int64_t>(records, "v", row), e.asInt64);
    EXPECT_EQ(getColumnAs<int64_t>(records, 0, row), e.asInt64);
    EXPECT_EQ(getColumnAs<bool>(records, "v", row), e.asBool);
  }
}
