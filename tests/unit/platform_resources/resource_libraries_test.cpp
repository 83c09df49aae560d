// The resource libraries that the build compiles open as data files and carry their strings
// in the languages their sources name.
#include <gtest/gtest.h>

#include <string>

#include "block_string.h"
#include "platform/codepage.h"
#include "platform/resources.h"

namespace {

// The string with the given id, read from its string-table block.
std::u16string string_of(HMODULE module, unsigned id, WORD language) {
  HRSRC found = FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(id / 16 + 1), language);
  if (found == nullptr) return u"<none>";
  const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
  return block_string(data, SizeofResource(module, found), id % 16);
}

TEST(ResourceLibraries, EachLibraryHoldsItsStringsInItsLanguages) {
  struct Case {
    const char* file;
    unsigned id;
    WORD language;
    std::u16string text;
  } cases[] = {
      {"oem.dll", 20000, 0x0409, u"Contact your help desk to recover access."},
      {"oem_0407.dll", 20001, 0x0407, u"Die Verschl\u00fcsselung wird von Ihrer Organisation verwaltet."},
      {"VyrResource.dll", 101, 0x0409, u"Your keys have been loaded."},
      {"VyrResource.dll", 100, 0x0407, u"Authentifizierungsanbieter"},
      // Same block as 100, but no German text of its own: an empty entry.
      {"VyrResource.dll", 101, 0x0407, u""},
      {"VyrResource.dll", 101, 0x0809, u"<none>"},
      {"VyrResource_0407.dll", 102, 0x0407, u"Ihre Schl\u00fcssel wurden entladen."},
  };
  for (const Case& c : cases) {
    const std::u16string path = zph::platform::utf8_to_utf16(std::string(ZPH_LIBRARY_DIR) + "/" + c.file);
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << c.file << " error " << GetLastError();
    const std::u16string text = string_of(module, c.id, c.language);
    EXPECT_TRUE(text == c.text) << c.file << " " << c.id << ": " << zph::platform::utf16_to_utf8(text);
    EXPECT_TRUE(zph::platform::free_data_module(module));
  }
}

}  // namespace
