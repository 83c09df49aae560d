// Loads libzphauth.so as a host does and checks what it exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/com.h"

namespace {

TEST(Module, ExportsOnlyTheEntryPointsAndCanUnloadWhenIdle) {
  void* module = dlopen(ZPH_AUTH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto can_unload = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(module, "DllCanUnloadNow"));
  ASSERT_NE(can_unload, nullptr);
  EXPECT_EQ(can_unload(), S_OK);
  // Internal classes stay inside the module.
  EXPECT_EQ(dlsym(module, "_Z18QL_com_can_unloadv"), nullptr);
  dlclose(module);
}

// The protocol-buffer runtime, a library of its own, keeps the descriptors a module
// registers and cannot take them back: a module unmapped and loaded again would register
// them twice, which the runtime refuses from inside the load. So the module stays loaded
// once loaded, and a host that closes it and loads it again finds it ready.
TEST(Module, StaysLoadedAfterTheLastCloseAndServesAgain) {
  void* module = dlopen(ZPH_AUTH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  dlclose(module);
  void* still = dlopen(ZPH_AUTH_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  ASSERT_NE(still, nullptr) << "the module was unmapped by its last close";
  auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(still, "DllGetClassObject"));
  ASSERT_NE(get, nullptr);
  const CLSID provider_class = {
      0xFC709927, 0x3D74, 0x47A9, {0x93, 0x8B, 0x23, 0xDF, 0xFD, 0x7E, 0x10, 0xD5}};
  IUnknown* provider = nullptr;
  EXPECT_EQ(get(provider_class, IID_IUnknown, reinterpret_cast<void**>(&provider)), S_OK);
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->Release(), 0u);
  dlclose(still);
}

}  // namespace
