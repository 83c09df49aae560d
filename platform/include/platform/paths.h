// Windows-form paths mapped onto the root: drive "C:\" is $ZPH_ROOT/C/, and a Linux path
// outside the root shows as the pseudo drive "Z:\" ("Z:\usr\lib\x.so" is "/usr/lib/x.so"),
// so that module paths round-trip. Everything above the platform keeps Windows-form text.
#pragma once

#include <string>

#include "platform/win32.h"

#define ERROR_BAD_NETPATH 53L

namespace zph::platform {

// The Linux path for a Windows-form path: '\' and '/' both separate, drive letters are matched
// ignoring case, empty and "." components are dropped, relative and rooted paths are taken
// against the current directory, and an existing entry whose name differs only in case is
// used as it is spelled on disk. Answers "" with *error set for what cannot be mapped:
// ERROR_BAD_PATHNAME for a ".." component, ERROR_BAD_NETPATH for UNC and device paths,
// ERROR_INVALID_NAME for characters Windows forbids in names (or an empty path).
ZPH_PLATFORM_API std::string map_path(const std::u16string& windowsPath, DWORD* error = nullptr);

// The Windows form of a Linux path (relative paths are taken against the working directory):
// under $ZPH_ROOT/<letter>/ it is that drive, elsewhere the pseudo drive Z:.
ZPH_PLATFORM_API std::u16string unmap_path(const std::string& linuxPath);

// Normalises a Windows-form path as GetFullPathNameW does, as text only: relative paths
// joined to the current directory, '/' turned into '\', "." and ".." resolved, repeated
// separators collapsed. Device ("\\.\") and literal ("\\?\") paths are kept as given.
ZPH_PLATFORM_API std::u16string full_windows_path(const std::u16string& path);

// The current directory in Windows form, with a trailing '\' only for a drive root.
ZPH_PLATFORM_API std::u16string current_windows_directory();

// The fixed special folders (no trailing separator); the per-user ones follow the identity.
ZPH_PLATFORM_API std::u16string common_app_data_folder();  // C:\ProgramData
ZPH_PLATFORM_API std::u16string user_profile_folder();     // C:\Users\<user>
ZPH_PLATFORM_API std::u16string temp_folder();             // <profile>\AppData\Local\Temp

}  // namespace zph::platform
