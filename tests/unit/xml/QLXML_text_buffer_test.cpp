#include "framework/QLXML_text_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QLXMLTextBuffer, GrowsInWholeBlocksPastTheNeed) {
  QLXML_text_buffer buffer;
  EXPECT_EQ(buffer.capacity(), 64u);
  buffer.append(std::u16string(64, u'x').c_str());
  EXPECT_EQ(buffer.capacity(), 64u);  // 64 characters fit beside the terminator
  buffer.append(u'y');
  EXPECT_EQ(buffer.capacity(), 128u);  // (65 / 64 + 1) * 64
  EXPECT_EQ(buffer.length(), 65u);
  EXPECT_EQ(std::u16string(buffer.text()), std::u16string(64, u'x') + u"y");

  QLXML_text_buffer large(QLXML_text_buffer::kLargeBlock);
  large.append(std::u16string(2048, u'z').c_str());
  EXPECT_EQ(large.capacity(), 3072u);
}

TEST(QLXMLTextBuffer, NullCountsAsEmptyAndNulIsNeverStored) {
  QLXML_text_buffer buffer(nullptr);
  EXPECT_EQ(std::u16string(buffer.text()), u"");
  buffer.append(static_cast<const WCHAR*>(nullptr));
  buffer.append(u'\0');
  EXPECT_EQ(buffer.length(), 0u);
  buffer.assign(u"ab");
  buffer.assign(u'c');
  EXPECT_EQ(std::u16string(buffer.text()), u"c");
}

TEST(QLXMLTextBuffer, AppendingItsOwnTextSurvivesGrowth) {
  QLXML_text_buffer buffer(std::u16string(60, u'a').c_str());
  buffer.append(buffer.text());
  EXPECT_EQ(std::u16string(buffer.text()), std::u16string(120, u'a'));
  buffer.append(buffer);
  EXPECT_EQ(buffer.length(), 240u);
  QLXML_text_buffer tail(u"0123456789");
  tail.assign(tail.text() + 4);
  EXPECT_EQ(std::u16string(tail.text()), u"456789");
}

TEST(QLXMLTextBuffer, SubstringClampsStartAndCount) {
  QLXML_text_buffer buffer(u"abcdef");
  struct Case {
    ptrdiff_t start, count;
    const char16_t* expected;
  } cases[] = {{1, 3, u"bcd"}, {-5, 2, u"ab"}, {4, 100, u"ef"}, {10, 2, u""}, {2, -1, u""}};
  for (const Case& c : cases)
    EXPECT_EQ(std::u16string(buffer.substring(c.start, c.count).text()), c.expected)
        << c.start << "," << c.count;
}

TEST(QLXMLTextBuffer, ComparesIgnoringAsciiCaseAndTrimsTrailingSpace) {
  QLXML_text_buffer buffer(u"Policies \t\r\n");
  buffer.trim_trailing_space();
  EXPECT_EQ(std::u16string(buffer.text()), u"Policies");
  EXPECT_EQ(buffer.compare_nocase(u"POLICIES"), 0);
  EXPECT_NE(buffer.compare_nocase(u"Policie"), 0);
  EXPECT_NE(buffer.compare_nocase(nullptr), 0);
  // Only ASCII letters fold, as the runtime does.
  EXPECT_NE(QLXML_text_buffer(u"\u00e9").compare_nocase(u"\u00c9"), 0);
}

TEST(QLXMLTextBuffer, FreedBufferIsEmptyAndUsableAgain) {
  QLXML_text_buffer buffer(u"secret");
  buffer.free();
  EXPECT_EQ(buffer.length(), 0u);
  EXPECT_EQ(buffer.text()[0], 0);
  buffer.append(u"again");
  EXPECT_EQ(std::u16string(buffer.text()), u"again");
  QLXML_text_buffer moved(std::move(buffer));
  EXPECT_EQ(std::u16string(moved.text()), u"again");
  EXPECT_EQ(buffer.length(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  buffer.append(u"x");
  EXPECT_EQ(std::u16string(buffer.text()), u"x");
}

}  // namespace
