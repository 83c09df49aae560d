// The base of the module's COM objects: reference count, IClassFactory (the object is its
// own factory) and the module-wide count of live objects behind DllCanUnloadNow.
#pragma once

#include <atomic>

#include "platform/com.h"

class QL_com : public IClassFactory {
 public:
  QL_com();
  QL_com(const QL_com&) = delete;
  QL_com& operator=(const QL_com&) = delete;

  HRESULT WINAPI QueryInterface(REFIID riid, void** out) override;
  ULONG WINAPI AddRef() override;
  ULONG WINAPI Release() override;
  HRESULT WINAPI CreateInstance(IUnknown* outer, REFIID riid, void** out) override;
  HRESULT WINAPI LockServer(BOOL lock) override;
  virtual ~QL_com();

 private:
  std::atomic<LONG> m_refs{1};
};

// Live QL_com objects in this module.
LONG QL_com_live_objects();
// S_OK when no QL_com object is alive, else S_FALSE.
HRESULT QL_com_can_unload();

void QL_set_module_handle(HINSTANCE module);
HINSTANCE QL_get_module_handle();
