/*
 * Finds a localised string in three steps: the library by the id, the language variant by the
 * user's settings, the text by its place in a string-table block. QL_load_string asks one library
 * after another through QL_load_language_library, which tries the files named after a language
 * first and the plain file last. A block without the wanted string counts as not found, so the
 * search goes on. Modules belong to the shared cache and are not freed here; the returned text
 * belongs to the caller.
 */
#include "framework/QL_load_string.h"

#include <string>
#include <vector>

#include "framework/QL_com.h"
#include "framework/QL_library_cache.h"
#include "framework/QL_string.h"
#include "framework/QL_trace.h"
#include "platform/registry.h"

namespace {

constexpr unsigned kFirstOemId = 20000;
constexpr unsigned kLastOemId = 24999;
constexpr LANGID kEnglishUs = 1033;
constexpr LANGID kEnglish = 9;
constexpr LANGID kUnsetUiLanguage = 0x0578;
constexpr WORD kDefaultSublanguage = 0x400;
constexpr WCHAR kForcedLanguageKey[] =
    u"Software\\Pellow International\\General\\Language\\Volatile";
constexpr WCHAR kPreferredLanguageKey[] = u"Software\\Pellow International\\General\\Language";

bool is_string_table(LPCWSTR type) { return type == RT_STRING; }

// The resource name for an id: a string's block (id / 16 + 1) for string tables. Names are
// 16-bit, so a larger one names no resource rather than another.
bool resource_name(unsigned id, LPCWSTR type, LPCWSTR* name) {
  // String 20000 lies in block 20000 / 16 + 1 = 1251 at index 20000 % 16 = 0; string 24999 lies in
  // block 1563 at index 7.
  const unsigned number = is_string_table(type) ? id / 16 + 1 : id;
  if (number > 0xFFFF) return false;
  *name = MAKEINTRESOURCEW(number);
  return true;
}

// The string with the given index of a string-table block (16 counted UTF-16LE strings).
// False when the block ends before that string does, which makes a damaged block count as
// not found.
bool block_string(const BYTE* data, DWORD size, unsigned index, std::u16string* text) {
  size_t at = 0;
  for (unsigned i = 0;; ++i) {
    // at never passes size, so the unsigned subtraction cannot wrap around.
    if (size - at < 2) return false;
    const size_t length = static_cast<size_t>(data[at] | (data[at + 1] << 8));
    at += 2;
    // The length counts 16-bit units. Halving the bytes left, rather than doubling the length,
    // leaves no sum that could overflow.
    if (length > (size - at) / 2) return false;
    if (i == index) {
      text->resize(length);
      for (size_t k = 0; k < length; ++k)
        (*text)[k] = static_cast<char16_t>(data[at + 2 * k] | (data[at + 2 * k + 1] << 8));
      return true;
    }
    // Strings have no terminator or offset table, so reaching one means stepping over those before
    // it.
    at += 2 * length;
  }
}

// The string of a found string-table block; false when it is absent, empty or damaged.
bool found_string(HMODULE module, HRSRC resource, unsigned id, std::u16string* text) {
  const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(module, resource)));
  if (data == nullptr) return false;
  // An empty entry is how a block marks an id it has no string for, so it counts as absent.
  return block_string(data, SizeofResource(module, resource), id % 16, text) && !text->empty();
}

LANGID QL_read_language_value(const WCHAR* key, const WCHAR* value) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return 0;
  DWORD type = 0;
  DWORD language = 0;
  DWORD size = sizeof language;
  const LONG status =
      RegQueryValueExW(opened, value, nullptr, &type, reinterpret_cast<BYTE*>(&language), &size);
  RegCloseKey(opened);
  // Anything but a full DWORD counts as not set. 0 is the answer for "not set", which lets the
  // callers move on to the next source.
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof language) return 0;
  return static_cast<LANGID>(language);
}

LANGID QL_read_forced_language() {
  return QL_read_language_value(kForcedLanguageKey, u"ForcedLanguage");
}

LANGID QL_read_preferred_language() {
  return QL_read_language_value(kPreferredLanguageKey, u"PreferredLanguage");
}

// The first language the library lists for the resource; false when it lists none.
bool QL_first_resource_language(HMODULE module, LPCWSTR type, LPCWSTR name, WORD* language) {
  WORD first = 0;
  bool listed = false;
  struct Found {
    WORD* language;
    bool* listed;
  };
  auto callback = [](HMODULE, LPCWSTR, LPCWSTR, WORD found, LONG_PTR param) -> BOOL {
    auto* out = reinterpret_cast<Found*>(param);
    *out->language = found;
    *out->listed = true;
    // Stops the enumeration at the first language. The enumeration's own result is then of no use,
    // so success is read from the listed flag.
    return FALSE;
  };
  Found out{&first, &listed};
  EnumResourceLanguagesW(module, type, name, callback, reinterpret_cast<LONG_PTR>(&out));
  if (listed) *language = first;
  return listed;
}

// Looks for the resource in the library, in the given languages in turn; with
// list_first, then in the first language the library lists for it.
bool QL_find_resource(const QL_path& library, unsigned id, LPCWSTR type,
                      const std::vector<LANGID>& languages, bool list_first, HMODULE* module,
                      HRSRC* resource) {
  LPCWSTR name = nullptr;
  if (!resource_name(id, type, &name)) return false;
  HMODULE loaded = QL_library_cache::instance().load(library);
  if (loaded == nullptr) return false;
  // A copy, because the language listed by the library may be added at the end.
  std::vector<LANGID> tried = languages;
  WORD listed = 0;
  if (list_first && QL_first_resource_language(loaded, type, name, &listed))
    tried.push_back(listed);
  for (LANGID language : tried) {
    HRSRC found = FindResourceExW(loaded, type, name, language);
    if (found == nullptr) continue;
    std::u16string text;
    // The block may exist in this language without holding this string; the next language then
    // gets its turn.
    if (is_string_table(type) && !found_string(loaded, found, id, &text)) continue;
    *module = loaded;
    *resource = found;
    return true;
  }
  return false;
}

WCHAR* QL_load_string_from(unsigned id, const QL_path& path, const WCHAR* file) {
  HMODULE module = nullptr;
  HRSRC resource = nullptr;
  if (!QL_load_language_library(id, path, file, RT_STRING, &module, &resource)) return nullptr;
  std::u16string text;
  // The library search has already checked the string; it is read again because only the resource
  // handle was handed back.
  if (!found_string(module, resource, id, &text)) return nullptr;
  return QL_dup_string(text.c_str());
}

QL_path QL_module_path() { return QL_path(QL_get_module_handle()); }

WCHAR* QL_load_oem_string(unsigned id) {
  return QL_load_string_from(id, QL_module_path().parent(), u"oem.dll");
}

WCHAR* QL_load_resource_dll_string(unsigned id) {
  return QL_load_string_from(id, QL_module_path().parent(), u"VyrResource.dll");
}

WCHAR* QL_load_module_string(unsigned id) {
  return QL_load_string_from(id, QL_module_path(), nullptr);
}

}  // namespace

WCHAR* QL_load_string(unsigned id) {
  QL_trace(u"QL_load_string", 0);
  // An id in this range that the first library lacks still falls through to the other two.
  if (id >= kFirstOemId && id <= kLastOemId) {
    if (WCHAR* text = QL_load_oem_string(id)) return text;
  }
  if (WCHAR* text = QL_load_resource_dll_string(id)) return text;
  return QL_load_module_string(id);
}

LANGID QL_get_ui_language() {
  QL_trace(u"QL_get_ui_language", 0);
  if (LANGID forced = QL_read_forced_language()) return forced;
  if (LANGID preferred = QL_read_preferred_language()) return preferred;
  const LANGID ui = GetUserDefaultUILanguage();
  if (ui != 0 && ui != kUnsetUiLanguage) return ui;
  if (LANGID user = GetUserDefaultLangID()) return user;
  if (LANGID system = GetSystemDefaultLangID()) return system;
  return kEnglishUs;
}

bool QL_load_language_library(unsigned id, const QL_path& path, const WCHAR* file, LPCWSTR type,
                              HMODULE* module, HRSRC* resource) {
  QL_trace(u"QL_load_language_library", 0);
  if (module == nullptr || resource == nullptr) return false;
  // Without a file name the path is the library itself, so it is split into folder and name; both
  // cases go on alike from here.
  const QL_path folder = file != nullptr ? path : path.parent();
  const QL_path name = file != nullptr ? QL_path(file) : path.file_name();
  if (!name.has_text()) return false;

  const LANGID language = QL_get_ui_language();
  const LANGID primary = PRIMARYLANGID(language);
  const auto variant = [&](LANGID variantLanguage) {
    // For "oem.dll" and language 1033 this gives "oem_0409.dll", and for its primary language 9
    // "oem_0009.dll".
    return folder.join(QL_stringf(u"%s_%04X.dll", name.base_name().wstr(), variantLanguage));
  };
  // A file named after a language is searched in that language alone; the wider fallbacks are kept
  // for the plain file.
  if (QL_find_resource(variant(language), id, type, {language}, false, module, resource))
    return true;
  if (QL_find_resource(variant(primary), id, type, {primary}, false, module, resource)) return true;
  // From the closest match to the most general: for 0x0C07 the first three are 0x0C07, 0x0007 and
  // 0x0407, then English follows. A repeated language costs only another lookup. The last resort,
  // whatever language the library lists first, is added by the true argument below.
  const std::vector<LANGID> fallbacks = {
      language,   primary,  static_cast<LANGID>(primary | kDefaultSublanguage),
      kEnglishUs, kEnglish, kEnglishUs};
  return QL_find_resource(folder.join(name), id, type, fallbacks, true, module, resource);
}
