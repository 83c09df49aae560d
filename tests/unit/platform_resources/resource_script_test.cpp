// The string-table scripts that zph-rc compiles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_string.h"
#include "resource_script.h"

namespace {

using zph::platform::ResourceItem;

// Compiles small string-table scripts and checks the resource blocks, the error texts and the
// generated C++ source that come out. Strings are grouped by language and by sixteen consecutive
// ids, so id n lies in block n / 16 + 1 at index n % 16, and string_in reads it back from there.
// The parser appends to the caller's items, so a later script can clash with an earlier one.
std::u16string string_in(const ResourceItem& block, unsigned index) {
  return block_string(block.data.data(), block.data.size(), index);
}

TEST(ResourceScript, CompilesBlocksPerLanguageWithEscapes) {
  const std::string script =
      "# comment\n"
      "LANG 0x0409\n"
      "1 = Hello\n"
      "17 =  two\\tparts\\n  \n"
      "18 =\n"
      "LANG 1031\n"
      "1 = \\u0020Gr\xc3\xbc\xc3\x9f\\\\e\n";
  std::vector<ResourceItem> items;
  std::string error;
  ASSERT_TRUE(zph::rc::parse_string_script(script, &items, &error)) << error;
  ASSERT_EQ(items.size(), 3u);
  // The result points into items, so it holds only while the vector is unchanged.
  auto find = [&](WORD id, WORD language) -> const ResourceItem* {
    for (const auto& item : items)
      if (item.type == 6 && item.id == id && item.language == language) return &item;
    return nullptr;
  };
  ASSERT_NE(find(1, 0x0409), nullptr);
  ASSERT_NE(find(2, 0x0409), nullptr);
  ASSERT_NE(find(1, 1031), nullptr);
  EXPECT_EQ(string_in(*find(1, 0x0409), 1), u"Hello");
  EXPECT_EQ(string_in(*find(1, 0x0409), 0), u"");
  EXPECT_EQ(string_in(*find(2, 0x0409), 1), u"two\tparts\n");
  EXPECT_EQ(string_in(*find(2, 0x0409), 2), u"");
  EXPECT_EQ(string_in(*find(1, 1031), 1), u" Gr\u00fc\u00df\\e");
}

TEST(ResourceScript, ReportsTheLineOfEachMistake) {
  struct Case {
    const char* script;
    const char* error;
  } cases[] = {
      {"1 = early\n", "line 1: a string before the first LANG"},
      {"LANG 0x10000\n", "line 1: LANG needs a 16-bit language id"},
      {"LANG 9\n65536 = big\n", "line 2: string id must be a number from 0 to 65535"},
      {"LANG 9\n-1 = negative\n", "line 2: string id must be a number from 0 to 65535"},
      {"LANG 9\nno equals sign\n", "line 2: expected 'id = text' or 'LANG id'"},
      {"LANG 9\n1 = a\n\n1 = b\n", "line 4: string 1 defined twice"},
      {"LANG 9\n1 = \\q\n", "line 2: unknown escape"},
      {"LANG 9\n1 = \\u12\n", "line 2: \\u needs four hex digits"},
      {"LANG 9\n1 = tail\\\n", "line 2: a backslash ends the text"},
  };
  for (const Case& c : cases) {
    std::vector<ResourceItem> items;
    std::string error;
    EXPECT_FALSE(zph::rc::parse_string_script(c.script, &items, &error)) << c.script;
    EXPECT_EQ(error, c.error) << c.script;
  }
}

TEST(ResourceScript, TwoScriptsMayNotGiveTheSameBlock) {
  std::vector<ResourceItem> items;
  std::string error;
  ASSERT_TRUE(zph::rc::parse_string_script("LANG 9\n1 = a\n", &items, &error));
  ASSERT_TRUE(zph::rc::parse_string_script("LANG 7\n1 = a\n", &items, &error));
  // Ids 1 and 2 differ but share block 1 of language 9, so the clash is between blocks, not
  // strings. The refused script must add nothing.
  EXPECT_FALSE(zph::rc::parse_string_script("LANG 9\n2 = b\n", &items, &error));
  EXPECT_EQ(items.size(), 2u);
}

TEST(ResourceScript, EmbedsTheImageAsExportedSymbols) {
  // Bytes are printed as unsigned decimals, so 0xff has to appear as 255.
  const std::string source = zph::rc::embed_as_cpp({0x5a, 0xff});
  EXPECT_NE(source.find("section(\".zph_rsrc\")"), std::string::npos);
  EXPECT_NE(source.find("zph_module_resources[] = {\n    90, 255,\n};"), std::string::npos);
  EXPECT_NE(source.find("zph_module_resources_size"), std::string::npos);
}

}  // namespace
