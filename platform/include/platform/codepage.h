// Code-page conversion with the Windows rules. CP_ACP (the ANSI code page) is
// Windows-1252; CP_UTF8 is 65001. Narrow to wide: undefined Windows-1252 bytes map to
// the same-valued control characters as on Windows, invalid UTF-8 becomes U+FFFD.
// Wide to narrow: characters Windows-1252 cannot hold become '?', a lone surrogate in
// UTF-8 output becomes U+FFFD.
#pragma once

#include <string>

#include "platform/win32.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080

extern "C" {
// The Windows signatures: a length of -1 means "up to and including the terminator";
// an output size of 0 asks for the needed size. 0 on failure (ERROR_INSUFFICIENT_BUFFER,
// ERROR_INVALID_PARAMETER, ERROR_NO_UNICODE_TRANSLATION with the strict flag).
ZPH_PLATFORM_API int MultiByteToWideChar(UINT codePage, DWORD flags, const char* source,
                                         int sourceLength, WCHAR* target, int targetSize);
ZPH_PLATFORM_API int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* source,
                                         int sourceLength, char* target, int targetSize,
                                         const char* defaultChar, BOOL* usedDefaultChar);
ZPH_PLATFORM_API UINT GetACP(void);
}

namespace zph::platform {
ZPH_PLATFORM_API std::u16string to_wide(const std::string& text, UINT codePage);
ZPH_PLATFORM_API std::string to_narrow(const std::u16string& text, UINT codePage);
inline std::u16string utf8_to_utf16(const std::string& text) { return to_wide(text, CP_UTF8); }
inline std::string utf16_to_utf8(const std::u16string& text) { return to_narrow(text, CP_UTF8); }
}  // namespace zph::platform
