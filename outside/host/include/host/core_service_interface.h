// The core service's call interfaces as its clients see them: one method after the seven
// slots of IUnknown and IDispatch, reachable through a service class (the system service)
// and a user-mode class (the interactive user's core process).
#pragma once

#include "platform/com.h"
#include "platform/oleauto.h"

namespace zph::core {

// {3106EB92-9B4B-4D1C-8731-F46403BCAABF}
inline constexpr CLSID kServiceClassId = {
    0x3106EB92, 0x9B4B, 0x4D1C, {0x87, 0x31, 0xF4, 0x64, 0x03, 0xBC, 0xAA, 0xBF}};
// {34BC928E-3497-4439-AE5A-16690114EE51}
inline constexpr IID kServiceInterfaceId = {
    0x34BC928E, 0x3497, 0x4439, {0xAE, 0x5A, 0x16, 0x69, 0x01, 0x14, 0xEE, 0x51}};
// {C66CD07A-28F4-4E86-BBBF-A84DEEE4BD3D}
inline constexpr CLSID kUserClassId = {
    0xC66CD07A, 0x28F4, 0x4E86, {0xBB, 0xBF, 0xA8, 0x4D, 0xEE, 0xE4, 0xBD, 0x3D}};
// {899675C6-DCF2-46BC-933B-D00FAFE091EF}
inline constexpr IID kUserInterfaceId = {
    0x899675C6, 0xDCF2, 0x46BC, {0x93, 0x3B, 0xD0, 0x0F, 0xAF, 0xE0, 0x91, 0xEF}};

}  // namespace zph::core

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

// request: the scrambled request text. reply: a new BSTR the caller frees with SysFreeString
// (may stay null). result: the operation's own status.
struct JX_core_disp_i : IDispatch {
  virtual HRESULT WINAPI call_function(BSTR request, BSTR* reply, LONG* result) = 0;
};

struct JX_core_service_disp_i : IDispatch {
  virtual HRESULT WINAPI call_function(BSTR request, BSTR* reply, LONG* result) = 0;
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
