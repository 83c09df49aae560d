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

// Late binding is never used: these four slots exist so that an interface derived from
// IDispatch puts its own first method at slot 7. Their argument types stay opaque.
struct ITypeInfo;
struct DISPPARAMS;
struct VARIANT;
struct EXCEPINFO;
typedef LONG DISPID;
typedef DWORD LCID;
typedef WCHAR* LPOLESTR;

struct IDispatch : IUnknown {
  virtual HRESULT WINAPI GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT WINAPI GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
  virtual HRESULT WINAPI GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale,
                                       DISPID* ids) = 0;
  virtual HRESULT WINAPI Invoke(DISPID id, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params,
                                VARIANT* result, EXCEPINFO* exception, UINT* arg_error) = 0;
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

typedef HRESULT(WINAPI* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, void**);
typedef HRESULT(WINAPI* LPFNCANUNLOADNOW)(void);
typedef IUnknown* LPUNKNOWN;

// The COM runtime: a per-thread initialisation count and one process-wide class table that
// the host fills. There are no apartments: objects are called from any thread directly, so
// every registered class and its objects must be thread-safe.

#define CO_E_OBJNOTREG static_cast<HRESULT>(0x800401FBu)

// Execution contexts; the class table matches a request against a registration by overlap.
#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// Threading models. Only their consistency per thread is kept, as nothing is marshalled.
#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define COINIT_DISABLE_OLE1DDE 0x4u
#define COINIT_SPEED_OVER_MEMORY 0x8u

// Registration kinds. All registrations are served to any number of creations in-process.
#define REGCLS_SINGLEUSE 0x0u
#define REGCLS_MULTIPLEUSE 0x1u
#define REGCLS_MULTI_SEPARATE 0x2u

extern "C" {
// S_OK for the thread's first initialisation, S_FALSE for each further one (each needs its
// CoUninitialize); RPC_E_CHANGED_MODE, not counted, when the threading model differs.
ZPH_PLATFORM_API HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD co_init);
ZPH_PLATFORM_API HRESULT WINAPI CoInitialize(LPVOID reserved);
ZPH_PLATFORM_API void WINAPI CoUninitialize(void);

ZPH_PLATFORM_API HRESULT WINAPI CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN factory,
                                                      DWORD cls_context, DWORD flags,
                                                      LPDWORD cookie);
ZPH_PLATFORM_API HRESULT WINAPI CoRevokeClassObject(DWORD cookie);
ZPH_PLATFORM_API HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD cls_context,
                                                 REFIID riid, LPVOID* out);

// Every object counts as running: S_OK for any object, E_INVALIDARG for null.
ZPH_PLATFORM_API HRESULT WINAPI OleRun(LPUNKNOWN object);
}
