// Module handles and the load hook that plays DllMain: a shared library names its DllMain
// with ZPH_DLLMAIN(fn) in one source file; it runs with DLL_PROCESS_ATTACH when the
// library is loaded and DLL_PROCESS_DETACH when it is unloaded. A module handle is the
// library's dlopen handle.
#pragma once

#include "platform/win32.h"

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1

extern "C" {
// The handle of the loaded library that contains the given address, or null.
ZPH_PLATFORM_API HMODULE zph_module_from_address(const void* address);
}

#define ZPH_DLLMAIN(fn)                                                                   \
  namespace {                                                                             \
  __attribute__((constructor)) void zph_dllmain_attach() {                                \
    fn(reinterpret_cast<HINSTANCE>(zph_module_from_address(reinterpret_cast<const void*>( \
           &zph_dllmain_attach))),                                                        \
       DLL_PROCESS_ATTACH, nullptr);                                                      \
  }                                                                                       \
  __attribute__((destructor)) void zph_dllmain_detach() {                                 \
    fn(reinterpret_cast<HINSTANCE>(zph_module_from_address(reinterpret_cast<const void*>( \
           &zph_dllmain_attach))),                                                        \
       DLL_PROCESS_DETACH, nullptr);                                                      \
  }                                                                                       \
  }
