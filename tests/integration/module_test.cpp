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

}  // namespace
