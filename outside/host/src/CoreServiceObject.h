// The core service's COM object: both call interfaces on one object, each answering
// through the host's operations. Any thread may call it.
#pragma once

#include <atomic>

#include "CoreOperations.h"
#include "host/core_service_interface.h"

namespace zph::host {

class CoreServiceObject final : public JX_core_disp_i, public JX_core_service_disp_i {
 public:
  explicit CoreServiceObject(CoreOperations& operations);
  CoreServiceObject(const CoreServiceObject&) = delete;
  CoreServiceObject& operator=(const CoreServiceObject&) = delete;

  HRESULT WINAPI QueryInterface(REFIID riid, void** out) override;
  ULONG WINAPI AddRef() override;
  ULONG WINAPI Release() override;
  HRESULT WINAPI GetTypeInfoCount(UINT* count) override;
  HRESULT WINAPI GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
  HRESULT WINAPI GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale,
                               DISPID* ids) override;
  HRESULT WINAPI Invoke(DISPID id, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* exception, UINT* arg_error) override;
  HRESULT WINAPI call_function(BSTR request, BSTR* reply, LONG* result) override;

  // Objects alive in this process (every class), for leak checks.
  static long live_objects();

 private:
  ~CoreServiceObject();

  CoreOperations& operations_;
  std::atomic<ULONG> refs_{1};
};

// The class object of one of the two classes; every creation makes a new object.
class CoreServiceFactory final : public IClassFactory {
 public:
  explicit CoreServiceFactory(CoreOperations& operations);
  CoreServiceFactory(const CoreServiceFactory&) = delete;
  CoreServiceFactory& operator=(const CoreServiceFactory&) = delete;

  HRESULT WINAPI QueryInterface(REFIID riid, void** out) override;
  ULONG WINAPI AddRef() override;
  ULONG WINAPI Release() override;
  HRESULT WINAPI CreateInstance(IUnknown* outer, REFIID riid, void** out) override;
  HRESULT WINAPI LockServer(BOOL lock) override;

 private:
  ~CoreServiceFactory() = default;

  CoreOperations& operations_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace zph::host
