// The module's entry points: the load hook that stores the module handle, and the exports
// a host looks up.
#include "framework/QL_com.h"
#include "platform/module.h"

namespace {
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) QL_set_module_handle(instance);
  return TRUE;
}
}  // namespace

ZPH_DLLMAIN(DllMain)

ZPH_EXPORT HRESULT WINAPI DllCanUnloadNow() { return QL_com_can_unload(); }
