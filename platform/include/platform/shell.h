// The shell's path helpers: PathIsRootW and PathStripToRootW are text rules; the others look
// at the mapped file system (paths.h). Special folders are fixed Windows paths under the root.
#pragma once

#include "platform/win32.h"

#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PROFILE 0x0028

extern "C" {
// True for "\", "X:\", "\\server" and "\\server\share"; false for "\\server\" and the rest.
ZPH_PLATFORM_API BOOL PathIsRootW(LPCWSTR path);
// FILE_ATTRIBUTE_DIRECTORY for an existing folder, else FALSE.
ZPH_PLATFORM_API BOOL PathIsDirectoryW(LPCWSTR path);
// Cuts the text to its root in place; FALSE (text emptied) when it has none.
ZPH_PLATFORM_API BOOL PathStripToRootW(LPWSTR path);
ZPH_PLATFORM_API BOOL PathFileExistsW(LPCWSTR path);
// path holds MAX_PATH characters. The folders exist on any Windows machine, so they are made
// on demand whatever create says; an unknown CSIDL gives FALSE.
ZPH_PLATFORM_API BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create);
}
