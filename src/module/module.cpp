// The module's entry points: the load hook that stores the module handle, and the exports
// a host looks up.
#include "platform/module.h"

#include "authprovider/AuthProvider.h"
#include "framework/QL_com.h"
#include "module/ModuleDependencies.h"

namespace {
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) QL_set_module_handle(instance);
  return TRUE;
}
}  // namespace

ZPH_DLLMAIN(DllMain)

ZPH_EXPORT HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
  return vyr::zph::authprovider::AuthProvider::getClassObject(zph_module_dependencies(), clsid,
                                                              riid, out);
}

ZPH_EXPORT HRESULT WINAPI DllCanUnloadNow() { return QL_com_can_unload(); }
