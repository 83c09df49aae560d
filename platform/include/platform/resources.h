// Resources read as data. A resource file is a small image of ours: a directory of
// (type, id, language) entries over their bytes; string tables are laid out as on Windows
// (a block of 16 counted UTF-16LE strings, block id = string id / 16 + 1, type RT_STRING).
// LoadLibraryExW with LOAD_LIBRARY_AS_DATAFILE opens such a file, or the resource section
// of an ELF shared library, without ever running its code; the handle it answers has its
// low bit set, so it can never be taken for a dlopen handle. A loaded module (a dlopen
// handle) exposes its embedded image through the symbols zph_module_resources and
// zph_module_resources_size. Types and ids are integers only.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/win32.h"

typedef WORD LANGID;
struct HRSRC__;
typedef HRSRC__* HRSRC;
typedef HANDLE HGLOBAL;
#define CALLBACK

#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<ULONG_PTR>(p) >> 16) == 0)
#define RT_STRING MAKEINTRESOURCEW(6)

#define MAKELANGID(p, s) (static_cast<WORD>((static_cast<WORD>(s) << 10) | static_cast<WORD>(p)))
#define PRIMARYLANGID(l) (static_cast<WORD>(l) & 0x3ff)
#define SUBLANGID(l) (static_cast<WORD>(l) >> 10)
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01

#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040

#ifndef ERROR_RESOURCE_DATA_NOT_FOUND
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
#endif

typedef BOOL(CALLBACK* ENUMRESLANGPROCW)(HMODULE module, LPCWSTR type, LPCWSTR name,
                                         WORD language, LONG_PTR param);

extern "C" {
// Only the data-file flags are served: the file is opened as a resource image, never
// loaded as code. A file that is neither our image nor an ELF file, or whose image is
// malformed, fails with ERROR_BAD_FORMAT; a missing file with ERROR_FILE_NOT_FOUND.
ZPH_PLATFORM_API HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);
// The language is matched exactly; the module is a data-file handle or a dlopen handle.
ZPH_PLATFORM_API HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
ZPH_PLATFORM_API HGLOBAL LoadResource(HMODULE module, HRSRC resource);
ZPH_PLATFORM_API LPVOID LockResource(HGLOBAL data);
ZPH_PLATFORM_API DWORD SizeofResource(HMODULE module, HRSRC resource);
// Languages in ascending order, until the callback answers FALSE (still TRUE then).
ZPH_PLATFORM_API BOOL EnumResourceLanguagesW(HMODULE module, LPCWSTR type, LPCWSTR name,
                                             ENUMRESLANGPROCW callback, LONG_PTR param);

// From the settings "ui_language", "user_language" and "system_language" (decimal or 0x
// hex); 0x0409 where a setting is absent or not a 16-bit number.
ZPH_PLATFORM_API LANGID GetUserDefaultUILanguage(void);
ZPH_PLATFORM_API LANGID GetUserDefaultLangID(void);
ZPH_PLATFORM_API LANGID GetSystemDefaultLangID(void);
}

namespace zph::platform {

// True for a handle that LoadLibraryExW answered for a data file and that is still open.
ZPH_PLATFORM_API bool is_data_module(HMODULE module);
// Closes a data-file handle; false (nothing done) for any other handle. FreeLibrary calls
// this first and passes other handles on to the loader.
ZPH_PLATFORM_API bool free_data_module(HMODULE module);

// One resource of an image being built.
struct ResourceItem {
  WORD type = 0;
  WORD id = 0;
  WORD language = 0;
  std::vector<BYTE> data;
};
// The image of a resource file; false (and *error set) for a zero type or id or a
// duplicate (type, id, language).
ZPH_PLATFORM_API bool build_resource_image(const std::vector<ResourceItem>& items,
                                           std::vector<BYTE>* image, std::string* error);
// A string-table block: 16 counted UTF-16LE strings; a string past 65535 units is cut there
// (the resource compiler refuses such strings).
ZPH_PLATFORM_API std::vector<BYTE> build_string_block(const std::array<std::u16string, 16>& strings);

}  // namespace zph::platform
