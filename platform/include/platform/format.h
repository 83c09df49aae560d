// printf-style formatting with the Windows conventions the system's format texts are
// written in: in a wide format %s is wide text and %S narrow; in a narrow format %s is
// narrow and %S wide (narrow text here is the ANSI code page, see codepage.h). Size
// prefixes h, l, ll, I64 (and I32); flags - + space # 0; width and precision, also '*'.
// Conversions d i u o x X c C s S p n(ignored) %.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "platform/win32.h"

extern "C" {
// Like C99 vsnprintf: writes at most size-1 units and a terminator (when size > 0) and
// answers the length the whole text needs, or -1 for a malformed format.
ZPH_PLATFORM_API int zph_vsnwprintf(WCHAR* buffer, size_t size, const WCHAR* format, va_list args);
ZPH_PLATFORM_API int zph_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
ZPH_PLATFORM_API int zph_snwprintf(WCHAR* buffer, size_t size, const WCHAR* format, ...);
ZPH_PLATFORM_API int zph_snprintf(char* buffer, size_t size, const char* format, ...);
}

namespace zph::platform {
// The whole formatted text, never cut. A null or malformed format gives "".
ZPH_PLATFORM_API std::u16string vformat(const WCHAR* format, va_list args);
ZPH_PLATFORM_API std::string vformat(const char* format, va_list args);
ZPH_PLATFORM_API std::u16string format(const WCHAR* format, ...);
ZPH_PLATFORM_API std::string format(const char* format, ...);
}  // namespace zph::platform
