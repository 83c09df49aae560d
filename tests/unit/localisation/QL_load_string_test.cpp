#include <gtest/gtest.h>

#include <optional>

#include "ResourceFolder.h"

namespace {

class LocalisedStrings : public ResourceFolder {};

TEST_F(LocalisedStrings, LibrariesAreAskedInOrder) {
  for (unsigned id : {1u, 19999u, 20000u, 24999u, 25000u, 101u})
    put(u"zphauth.dll", 0x0409, id, u"module");
  for (unsigned id : {19999u, 20000u, 24999u, 25000u, 100u})
    put(u"VyrResource.dll", 0x0409, id, u"vyr");
  for (unsigned id : {19999u, 20000u, 24999u, 25000u}) put(u"oem.dll", 0x0409, id, u"oem");
  use_module();
  const std::pair<unsigned, const char*> cases[] = {
      {1, "module"},   {19999, "vyr"}, {20000, "oem"},  {24999, "oem"},
      {25000, "vyr"},  {100, "vyr"},   {101, "module"},  // 101 shares VyrResource's block with 100
                                                         // but is empty there
      {102, "<null>"}, {7, "<null>"},
  };
  for (auto [id, expected] : cases) EXPECT_EQ(load(id), expected) << id;
}

TEST_F(LocalisedStrings, ForcedLanguagePicksItsVariant) {
  put(u"oem.dll", 0x0409, 20000, u"oem en");
  put(u"oem_0407.dll", 0x0407, 20000, u"oem de");
  put(u"oem_040C.dll", 0x040C, 20000, u"oem fr");
  use_module();
  set_dword(kForcedKey, u"ForcedLanguage", 0x0407);
  set_dword(kPreferredKey, u"PreferredLanguage", 0x040C);
  EXPECT_EQ(load(20000), "oem de");
  set_dword(kForcedKey, u"ForcedLanguage", 0);  // read anew for every lookup
  EXPECT_EQ(load(20000), "oem fr");
  clear_preferences();
  EXPECT_EQ(load(20000), "oem en");
}

TEST_F(LocalisedStrings, UiLanguage) {
  struct Case {
    std::optional<DWORD> forced;
    bool forcedAsText;
    std::optional<DWORD> preferred;
    const char* ui;
    const char* user;
    const char* system;
    LANGID expected;
  } cases[] = {
      {0x0407, false, 0x040C, "0x0409", "0x0409", "0x0409", 0x0407},
      {0x0407, true, 0x040C, "0x0409", "0x0409", "0x0409", 0x040C},  // only a DWORD counts
      {0, false, 0x040C, "0x0409", "0x0409", "0x0409", 0x040C},
      {std::nullopt, false, 0x10413, "0x0409", "0x0409", "0x0409", 0x0413},  // the low 16 bits
      {std::nullopt, false, std::nullopt, "0x0410", "0x0413", "0x0419", 0x0410},
      {std::nullopt, false, std::nullopt, "0x0578", "0x0413", "0x0419", 0x0413},
      {std::nullopt, false, std::nullopt, "0", "0x0413", "0x0419", 0x0413},
      {std::nullopt, false, std::nullopt, "0x0578", "0", "0x0419", 0x0419},
      {std::nullopt, false, std::nullopt, "0", "0", "0", 1033},
  };
  for (const Case& c : cases) {
    clear_preferences();
    if (c.forced && c.forcedAsText) {
      const WCHAR text[] = u"1031";
      set_value(kForcedKey, u"ForcedLanguage", REG_SZ, text, sizeof text);
    } else if (c.forced) {
      set_dword(kForcedKey, u"ForcedLanguage", *c.forced);
    }
    if (c.preferred) set_dword(kPreferredKey, u"PreferredLanguage", *c.preferred);
    zph::platform::set_setting("ui_language", c.ui);
    zph::platform::set_setting("user_language", c.user);
    zph::platform::set_setting("system_language", c.system);
    EXPECT_EQ(QL_get_ui_language(), c.expected) << std::hex << c.expected;
  }
  clear_preferences();
  zph::platform::set_setting("system_language", "0x0419");
  const BYTE eight[8] = {0x07, 0x04};
  set_value(kForcedKey, u"ForcedLanguage", REG_BINARY, eight, sizeof eight);
  set_value(kPreferredKey, u"PreferredLanguage", REG_DWORD, eight, 2);  // too short for a DWORD
  EXPECT_EQ(QL_get_ui_language(), 0x0419);
}

TEST_F(LocalisedStrings, VariantsAndLanguageFallbacks) {
  // L = 0x0807, P = 0x0007.
  put(u"VyrResource_0807.dll", 0x0807, 100, u"L variant");
  put(u"VyrResource_0807.dll", 0x0409, 107, u"wrong language in the L variant");
  put(u"VyrResource_0007.dll", 0x0007, 101, u"P variant");
  put(u"VyrResource_0007.dll", 0x0807, 102, u"wrong language in the P variant");
  put(u"VyrResource.dll", 0x0807, 100, u"base L");
  put(u"VyrResource.dll", 0x0407, 102, u"base P|0x400");
  put(u"VyrResource.dll", 0x0009, 103, u"base 9");
  put(u"VyrResource.dll", 0x0807, 105, u"base L");
  put(u"VyrResource.dll", 0x0409, 105, u"base 1033");
  put(u"VyrResource.dll", 0x0409, 106, u"base 1033");
  put(u"VyrResource.dll", 0x0009, 106, u"base 9");
  put(u"VyrResource.dll", 0x0409, 107, u"base 1033");
  put(u"VyrResource.dll", 0x0007, 108, u"base P");
  put(u"VyrResource.dll", 0x0407, 108, u"base P|0x400");
  put(u"VyrResource.dll", 0x0411, 200, u"first listed");  // a block of its own
  put(u"VyrResource.dll", 0x0412, 200, u"second listed");
  use_module();
  set_dword(kForcedKey, u"ForcedLanguage", 0x0807);
  const std::pair<unsigned, const char*> cases[] = {
      {100, "L variant"}, {101, "P variant"}, {102, "base P|0x400"},
      {103, "base 9"},    {105, "base L"},    {106, "base 1033"},
      {107, "base 1033"}, {108, "base P"},    {200, "first listed"},
  };
  for (auto [id, expected] : cases) EXPECT_EQ(load(id), expected) << id;
}

TEST_F(LocalisedStrings, DamagedFilesAndBlocksCountAsNotFound) {
  write_file(u"oem.dll", {'n', 'o', 't', ' ', 'a', ' ', 'l', 'i', 'b', 'r', 'a', 'r', 'y'});
  put(u"VyrResource.dll", 0x0409, 20000, u"vyr");
  for (unsigned id : {20000u, 300u, 303u, 320u}) put(u"zphauth.dll", 0x0409, id, u"module");
  use_module();
  // Block 19 (ids 288-303) claims 5 units for its first string but holds 1; block 21 (ids
  // 320-335) ends after its first string.
  write_items(u"VyrResource.dll", {{6, 19, 0x0409, {0x05, 0x00, 'x', 0x00}},
                                   {6, 21, 0x0409, {0x01, 0x00, 'y', 0x00, 0x00}},
                                   {6, 1251, 0x0409, zph::platform::build_string_block({u"vyr"})}});
  const std::pair<unsigned, const char*> cases[] = {
      {20000, "vyr"}, {300, "module"}, {303, "module"}, {320, "y"}, {321, "<null>"},
  };
  for (auto [id, expected] : cases) EXPECT_EQ(load(id), expected) << id;
}

TEST_F(LocalisedStrings, LibrariesAreLoadedOnceAndRetriedWhileMissing) {
  put(u"zphauth.dll", 0x0409, 100, u"module");
  use_module();
  EXPECT_EQ(load(100), "module");
  put(u"VyrResource.dll", 0x0409, 100, u"vyr");
  write_libraries();
  EXPECT_EQ(load(100), "vyr");  // a library that could not be loaded is tried again
  ASSERT_TRUE(DeleteFileW(in_folder(u"VyrResource.dll").c_str()));
  EXPECT_EQ(load(100), "vyr");  // still the loaded copy
  QL_library_cache::instance().clear();
  EXPECT_EQ(load(100), "module");
}

TEST_F(LocalisedStrings, ResourceIdConstructor) {
  put(u"VyrResource.dll", 0x0409, 100, u"vyr");
  use_module();
  EXPECT_TRUE(QL_string(100, 0).equals(u"vyr"));
  EXPECT_EQ(QL_string(90, 0).wstr(), nullptr);  // no library holds it
  EXPECT_EQ(load(0xFFFFFFFFu), "<null>");       // no 16-bit block id
}

TEST_F(LocalisedStrings, LoadLanguageLibraryTakesAFolderOrAFullPath) {
  write_items(u"data.dll", {{10, 5, 0x0409, {1, 2, 3}}});
  write_items(u"data_0407.dll", {{10, 5, 0x0407, {4}}});
  HMODULE module = nullptr;
  HRSRC resource = nullptr;
  ASSERT_TRUE(QL_load_language_library(5, QL_path(in_folder(u"data.dll").c_str()), nullptr,
                                       MAKEINTRESOURCEW(10), &module, &resource));
  EXPECT_EQ(SizeofResource(module, resource), 3u);
  set_dword(kForcedKey, u"ForcedLanguage", 0x0407);
  ASSERT_TRUE(QL_load_language_library(5, QL_path(kFolder), u"data.dll", MAKEINTRESOURCEW(10),
                                       &module, &resource));
  EXPECT_EQ(SizeofResource(module, resource), 1u);
  EXPECT_FALSE(QL_load_language_library(6, QL_path(kFolder), u"data.dll", MAKEINTRESOURCEW(10),
                                        &module, &resource));
  EXPECT_FALSE(QL_load_language_library(5, QL_path(kFolder), u"none.dll", MAKEINTRESOURCEW(10),
                                        &module, &resource));
}

class LibraryCache : public ResourceFolder {};

TEST_F(LibraryCache, OneHandlePerLocation) {
  write_items(u"a.dll", {});
  QL_library_cache cache;
  HMODULE first = cache.load(QL_path(in_folder(u"a.dll").c_str()));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cache.load(QL_path(u"c:\\PROGRAM FILES\\zph\\A.DLL")), first);
  EXPECT_EQ(cache.load(QL_path(u"C:\\Program Files\\ZPH\\.\\sub\\..\\a.dll")), first);
  EXPECT_EQ(cache.load(QL_path(in_folder(u"b.dll").c_str())), nullptr);
  write_items(u"b.dll", {});
  HMODULE second = cache.load(QL_path(in_folder(u"b.dll").c_str()));
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  cache.clear();
  EXPECT_FALSE(zph::platform::is_data_module(first));
  EXPECT_FALSE(zph::platform::is_data_module(second));
}

TEST_F(LibraryCache, LibrariesAreReadAsDataOnly) {
  // A shared library in the folder is opened for its resources, never run: its section
  // holds no resources here, so nothing is found, and GetProcAddress has nothing to offer.
  QL_library_cache cache;
  HMODULE module = cache.load(QL_path(static_cast<HMODULE>(nullptr)));  // this test's executable
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(zph::platform::is_data_module(module));
  EXPECT_EQ(GetProcAddress(module, "main"), nullptr);
}

}  // namespace
