// A fresh root with a module folder "C:\Program Files\ZPH" in which tests write resource
// libraries; the module is a resource file "zphauth.dll" in that folder, opened as data and
// set as the module handle, so the lookup finds its folder and its own table as in the
// product. Language settings are cleared before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework/QL_com.h"
#include "framework/QL_library_cache.h"
#include "framework/QL_load_string.h"
#include "framework/QL_path.h"
#include "framework/QL_string.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/settings.h"
#include "unit/platform_system/fresh_root.h"

class ResourceFolder : public FreshRoot {
 protected:
  static constexpr const WCHAR* kFolder = u"C:\\Program Files\\ZPH";
  static constexpr const WCHAR* kForcedKey =
      u"Software\\Pellow International\\General\\Language\\Volatile";
  static constexpr const WCHAR* kPreferredKey =
      u"Software\\Pellow International\\General\\Language";

  void SetUp() override {
    FreshRoot::SetUp();
    QL_library_cache::instance().clear();
    clear_language_settings();
    ASSERT_TRUE(QL_path(kFolder).create_directories());
  }

  void TearDown() override {
    QL_set_module_handle(nullptr);
    if (m_module != nullptr) FreeLibrary(m_module);
    QL_library_cache::instance().clear();
    clear_language_settings();
    FreshRoot::TearDown();
  }

  static void clear_language_settings() {
    for (const char* name : {"ui_language", "user_language", "system_language"})
      zph::platform::clear_setting(name);
  }

  static std::u16string in_folder(const std::u16string& file) {
    return std::u16string(kFolder) + u"\\" + file;
  }

  // Adds a string to a library that write_libraries() writes.
  void put(const std::u16string& file, WORD language, unsigned id, const std::u16string& text) {
    m_libraries[file][{static_cast<WORD>(id / 16 + 1), language}][id % 16] = text;
  }

  static void write_file(const std::u16string& file, const std::vector<BYTE>& bytes) {
    const std::u16string path = in_folder(file);
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << zph::platform::utf16_to_utf8(path);
    DWORD written = 0;
    ASSERT_TRUE(
        WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    CloseHandle(handle);
  }

  static void write_items(const std::u16string& file,
                          const std::vector<zph::platform::ResourceItem>& items) {
    std::vector<BYTE> image;
    std::string error;
    ASSERT_TRUE(zph::platform::build_resource_image(items, &image, &error)) << error;
    write_file(file, image);
  }

  void write_libraries() {
    for (const auto& [file, blocks] : m_libraries) {
      std::vector<zph::platform::ResourceItem> items;
      for (const auto& [key, strings] : blocks)
        items.push_back({6, key.first, key.second, zph::platform::build_string_block(strings)});
      write_items(file, items);
    }
    m_libraries.clear();
  }

  // Writes the libraries and opens the module file as the module.
  void use_module() {
    write_libraries();
    const std::u16string path = in_folder(u"zphauth.dll");
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
      write_items(u"zphauth.dll", {});
    m_module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(m_module, nullptr) << GetLastError();
    QL_set_module_handle(m_module);
  }

  static void set_dword(const WCHAR* key, const WCHAR* name, DWORD value) {
    set_value(key, name, REG_DWORD, &value, 4);
  }

  static void set_value(const WCHAR* key, const WCHAR* name, DWORD type, const void* data,
                        DWORD size) {
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &opened, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(opened, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(opened);
  }

  static void clear_preferences() {
    RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Pellow International");
  }

  // The looked-up text in UTF-8, "<null>" when there is none.
  static std::string load(unsigned id) {
    WCHAR* text = QL_load_string(id);
    if (text == nullptr) return "<null>";
    std::string result = zph::platform::utf16_to_utf8(text);
    QL_free_string(text);
    return result;
  }

  HMODULE m_module = nullptr;

 private:
  std::map<std::u16string, std::map<std::pair<WORD, WORD>, std::array<std::u16string, 16>>>
      m_libraries;
};
