// BSTR: UTF-16 text in a block that starts with its length in bytes (a 32-bit prefix right
// before the pointer) and ends with a 16-bit zero, so it may also hold embedded zeros or
// plain bytes. A BSTR is freed with SysFreeString, which wipes it: BSTRs carry key material.
#pragma once

#include "platform/win32.h"

typedef WCHAR OLECHAR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* BSTR;

extern "C" {
// A copy of a zero-terminated text; null for a null text or when memory runs out.
ZPH_PLATFORM_API BSTR WINAPI SysAllocString(const OLECHAR* text);
// `length` units copied from `text`, or zero-filled when `text` is null.
ZPH_PLATFORM_API BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT length);
// `length` bytes copied from `bytes` (zero-filled when null); an odd length is allowed.
ZPH_PLATFORM_API BSTR WINAPI SysAllocStringByteLen(LPCSTR bytes, UINT length);
ZPH_PLATFORM_API void WINAPI SysFreeString(BSTR text);
// Length in whole UTF-16 units (an odd trailing byte is not counted); 0 for null.
ZPH_PLATFORM_API UINT WINAPI SysStringLen(BSTR text);
ZPH_PLATFORM_API UINT WINAPI SysStringByteLen(BSTR text);
}

namespace zph::platform {

// Test seam: called with each BSTR's whole block (length prefix to terminator) after it is
// wiped and just before it goes back to the heap, so a test can see what memory is given back.
// Null (the default) calls nothing.
using BstrFreeHook = void (*)(const void* block, size_t bytes);
ZPH_PLATFORM_API void set_bstr_free_hook(BstrFreeHook hook);

}  // namespace zph::platform
