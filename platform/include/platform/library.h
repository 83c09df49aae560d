// Loading libraries by Windows-form path: LoadLibraryW maps the path (paths.h) and dlopens it;
// a bare file name goes to the dynamic loader's own search. On failure GetLastError tells
// why (ERROR_MOD_NOT_FOUND: no such file, ERROR_BAD_EXE_FORMAT: not loadable here,
// ERROR_PROC_NOT_FOUND: it needs a symbol nothing provides, ERROR_ACCESS_DENIED: another user
// could have placed or changed it) and last_library_error() the loader's own words for a
// trace. A module named by path is loaded only when the file and every folder above it, links
// resolved, belong to this user or root and are writable by nobody else (a sticky folder, as
// /tmp, excepted); what is loaded is the resolved path.
#pragma once

#include <string>

#include "platform/win32.h"

#define ERROR_BAD_EXE_FORMAT 193L

typedef INT_PTR (*FARPROC)();

extern "C" {
ZPH_PLATFORM_API HMODULE LoadLibraryW(LPCWSTR fileName);
ZPH_PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// Also closes the data-file handles of LoadLibraryExW (resources.h).
ZPH_PLATFORM_API BOOL FreeLibrary(HMODULE module);
// The module's path in Windows form (null: the executable; a data-file handle: the file it
// was read from). A short buffer gets the cut text, answers size and sets
// ERROR_INSUFFICIENT_BUFFER, as on Windows.
ZPH_PLATFORM_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
}

namespace zph::platform {
// The calling thread's last load failure as the loader put it ("" after a success).
ZPH_PLATFORM_API std::string last_library_error();
}  // namespace zph::platform
