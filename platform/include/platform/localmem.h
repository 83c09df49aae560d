// The local heap: blocks the system hands out for the caller to free with LocalFree
// (FormatMessageW's buffer, SID texts, data-protection output).
#pragma once

#include "platform/win32.h"

typedef void* HLOCAL;
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

extern "C" {
// Null with ERROR_NOT_ENOUGH_MEMORY when the block cannot be had.
ZPH_PLATFORM_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Null on success (null is accepted and ignored), as on Windows.
ZPH_PLATFORM_API HLOCAL LocalFree(HLOCAL block);
}
