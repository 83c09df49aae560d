#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <string>

using zph::platform::to_narrow;
using zph::platform::to_wide;

namespace {

// Windows' table for bytes 0x80-0x9F; the five undefined bytes map to their own values.
const char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

TEST(CodePageTest, AnsiCodePageIsWindows1252) {
  EXPECT_EQ(1252u, GetACP());
  for (UINT page : {static_cast<UINT>(CP_ACP), 1252u}) {
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
      char narrow = static_cast<char>(byte);
      char16_t expected = byte < 0xA0 ? kWindows1252High[byte - 0x80] : static_cast<char16_t>(byte);
      char16_t wide = 0;
      ASSERT_EQ(1, MultiByteToWideChar(page, 0, &narrow, 1, &wide, 1)) << byte;
      EXPECT_EQ(expected, wide) << "byte " << byte;

      char back = 0;
      BOOL used = TRUE;
      ASSERT_EQ(1, WideCharToMultiByte(page, 0, &wide, 1, &back, 1, nullptr, &used)) << byte;
      EXPECT_EQ(narrow, back) << "byte " << byte;
      EXPECT_FALSE(used) << byte;
    }
  }
  EXPECT_EQ(u"plain ASCII\t\n", to_wide("plain ASCII\t\n", CP_ACP));
}

TEST(CodePageTest, UnmappableCharactersBecomeTheDefault) {
  struct Case {
    std::u16string wide;
    const char* default_char;
    std::string expected;
  };
  const Case cases[] = {
      {u"a\u0100b", nullptr, "a?b"},
      {u"\u4E2D\u6587", nullptr, "??"},
      {u"\u03A9", "#", "#"},
      {u"x\U0001F600", nullptr, "x??"},  // each half of the pair is unmappable
      {u"\u0080", nullptr, "?"},          // 0x80 is the euro sign, not U+0080
  };
  for (const Case& c : cases) {
    char out[16] = {};
    BOOL used = FALSE;
    int n = WideCharToMultiByte(CP_ACP, 0, c.wide.data(), static_cast<int>(c.wide.size()), out,
                                sizeof out, c.default_char, &used);
    EXPECT_EQ(c.expected, std::string(out, n > 0 ? n : 0));
    EXPECT_TRUE(used);
  }
  EXPECT_EQ("caf\xE9?", to_narrow(u"caf\u00E9\u0100", CP_ACP));
}

TEST(CodePageTest, Utf8NonBmpBothWays) {
  const std::string utf8 = "\xF0\x9F\x98\x80";
  const std::u16string utf16 = u"\U0001F600";
  ASSERT_EQ(2u, utf16.size());
  EXPECT_EQ(utf16, to_wide(utf8, CP_UTF8));
  EXPECT_EQ(utf8, to_narrow(utf16, CP_UTF8));
  EXPECT_EQ(u"\u00E9\u20AC\uFFFF", zph::platform::utf8_to_utf16("\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"));
  EXPECT_EQ("\xF4\x8F\xBF\xBF", zph::platform::utf16_to_utf8(u"\U0010FFFF"));
}

TEST(CodePageTest, LoneSurrogatesBecomeReplacementInUtf8) {
  struct Case {
    const char* what;
    std::u16string wide;
    std::string expected;
  };
  const Case cases[] = {
      {"high alone", std::u16string(1, char16_t(0xD83D)), "\xEF\xBF\xBD"},
      {"low alone", std::u16string(1, char16_t(0xDE00)), "\xEF\xBF\xBD"},
      {"high at end", u"a" + std::u16string(1, char16_t(0xD83D)), "a\xEF\xBF\xBD"},
      {"high before a letter", std::u16string(1, char16_t(0xD83D)) + u"x", "\xEF\xBF\xBDx"},
      {"low then high", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, to_narrow(c.wide, CP_UTF8)) << c.what;
    char out[16];
    SetLastError(0);
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, c.wide.data(),
                                     static_cast<int>(c.wide.size()), out, sizeof out, nullptr,
                                     nullptr))
        << c.what;
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError()) << c.what;
  }
}

TEST(CodePageTest, InvalidUtf8BecomesOneReplacementPerBadSequence) {
  struct Case {
    const char* what;
    std::string utf8;
    std::u16string expected;
  };
  const Case cases[] = {
      {"stray continuation", "\x80", u"\uFFFD"},
      {"two stray continuations", "a\x80\xBF" "b", u"a\uFFFD\uFFFDb"},
      {"overlong NUL", "\xC0\x80", u"\uFFFD\uFFFD"},
      {"overlong slash", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated three-byte at end", "\xE2\x82", u"\uFFFD"},
      {"truncated three-byte before ASCII", "\xE2\x82" "A", u"\uFFFDA"},
      {"truncated four-byte", "\xF0\x9F\x98x", u"\uFFFDx"},
      {"never a lead byte", "\xFF\xFE", u"\uFFFD\uFFFD"},
      {"lead then lead", "\xC3\xC3\xA9", u"\uFFFD\u00E9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, to_wide(c.utf8, CP_UTF8)) << c.what;
    char16_t out[16];
    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.utf8.data(),
                                     static_cast<int>(c.utf8.size()), out, 16))
        << c.what;
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError()) << c.what;
  }
  char16_t out[4];
  EXPECT_EQ(2, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC3\xA9x", 3, out, 4))
      << "valid text passes the strict flag";
}

TEST(CodePageTest, SizeQueriesAndTooSmallBuffers) {
  EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0)) << "-1 counts the terminator";
  EXPECT_EQ(3, MultiByteToWideChar(CP_UTF8, 0, "abc", 3, nullptr, 0));
  EXPECT_EQ(2, MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, nullptr, 0));
  EXPECT_EQ(5, WideCharToMultiByte(CP_UTF8, 0, u"\U0001F600", -1, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(2, WideCharToMultiByte(CP_ACP, 0, u"\u00E9\u20AC", 2, nullptr, 0, nullptr, nullptr));

  char16_t wide[4] = {};
  EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 4));
  EXPECT_EQ(u"abc", std::u16string(wide));

  SetLastError(0);
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 3));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());

  char narrow[4];
  SetLastError(0);
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"\U0001F600", 2, narrow, 3, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(4, WideCharToMultiByte(CP_UTF8, 0, u"\U0001F600", 2, narrow, 4, nullptr, nullptr));
  EXPECT_EQ("\xF0\x9F\x98\x80", std::string(narrow, 4));

  SetLastError(0);
  EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, 0, u"ab", -1, narrow, 2, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

TEST(CodePageTest, BadParametersFail) {
  char16_t wide[8];
  char narrow[8];
  char default_char = '?';
  BOOL used = FALSE;
  struct Case {
    const char* what;
    int result;
  };
  const Case cases[] = {
      {"null source", MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, wide, 8)},
      {"zero length", MultiByteToWideChar(CP_UTF8, 0, "abc", 0, wide, 8)},
      {"length below -1", MultiByteToWideChar(CP_UTF8, 0, "abc", -2, wide, 8)},
      {"negative size", MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, -1)},
      {"null target with size", MultiByteToWideChar(CP_UTF8, 0, "abc", 3, nullptr, 8)},
      {"other code page", MultiByteToWideChar(437, 0, "abc", 3, wide, 8)},
      {"OEM code page", MultiByteToWideChar(CP_OEMCP, 0, "abc", 3, wide, 8)},
      {"wide null source", WideCharToMultiByte(CP_UTF8, 0, nullptr, 3, narrow, 8, nullptr, nullptr)},
      {"wide zero length", WideCharToMultiByte(CP_ACP, 0, u"abc", 0, narrow, 8, nullptr, nullptr)},
      {"wide other code page", WideCharToMultiByte(850, 0, u"abc", 3, narrow, 8, nullptr, nullptr)},
      {"UTF-8 with default char",
       WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, narrow, 8, &default_char, nullptr)},
      {"UTF-8 with used flag", WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, narrow, 8, nullptr, &used)},
  };
  for (const Case& c : cases) EXPECT_EQ(0, c.result) << c.what;
  for (int i = 0; i < 2; ++i) {
    SetLastError(0);
    if (i == 0) MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, wide, 8);
    else WideCharToMultiByte(1250, 0, u"abc", 3, narrow, 8, nullptr, nullptr);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  }
}

TEST(CodePageTest, HelpersKeepEmbeddedNulsAndEmptyText) {
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(std::u16string(u"a\0b", 3), to_wide(with_nul, CP_UTF8));
  EXPECT_EQ(with_nul, to_narrow(std::u16string(u"a\0b", 3), CP_ACP));
  EXPECT_EQ(u"", to_wide("", CP_UTF8));
  EXPECT_EQ("", to_narrow(u"", CP_ACP));
  SetLastError(0);
  EXPECT_EQ(u"", to_wide("abc", 437));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

}  // namespace
