// The system's texts for its error codes (FormatMessageW from the system). Each text ends
// "\r\n". HRESULTs of the Win32 facility (0x8007xxxx) answer the text of their Win32 code.
#pragma once

#include <cstdarg>

#include "platform/win32.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu
#define ERROR_MR_MID_NOT_FOUND 317L

extern "C" {
// From the system only (other sources give ERROR_INVALID_PARAMETER); the texts have no
// inserts. With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is really a WCHAR** that receives a
// LocalAlloc block. Answers the length without the terminator, or 0 (ERROR_MR_MID_NOT_FOUND
// for an unknown code, ERROR_INSUFFICIENT_BUFFER for a short buffer).
ZPH_PLATFORM_API DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                                      LPWSTR buffer, DWORD size, va_list* arguments);
}
