// The COM interfaces the system implements and calls. Their virtual slots come first and
// in the Windows order: no virtual destructor precedes them, so a caller holding an
// interface pointer can call by slot.
#pragma once

#include "platform/guid.h"
#include "platform/win32.h"

extern "C" {
ZPH_PLATFORM_API extern const IID IID_IUnknown;       // {00000000-0000-0000-C000-000000000046}
ZPH_PLATFORM_API extern const IID IID_IClassFactory;  // {00000001-0000-0000-C000-000000000046}
ZPH_PLATFORM_API extern const IID IID_IDispatch;      // {00020400-0000-0000-C000-000000000046}
}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

struct IUnknown {
  virtual HRESULT WINAPI QueryInterface(REFIID riid, void** out) = 0;
  virtual ULONG WINAPI AddRef() = 0;
  virtual ULONG WINAPI Release() = 0;
};

struct IClassFactory : IUnknown {
  virtual HRESULT WINAPI CreateInstance(IUnknown* outer, REFIID riid, void** out) = 0;
  virtual HRESULT WINAPI LockServer(BOOL lock) = 0;
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

typedef HRESULT(WINAPI* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, void**);
typedef HRESULT(WINAPI* LPFNCANUNLOADNOW)(void);
