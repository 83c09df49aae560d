// Loads a crypto module file with dlopen, as a client does, and hands out its interfaces.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cryptomodule/TRV_interfaces.h"

namespace zph::cryptomodule::test {

struct ReleaseInstance {
  void operator()(TRVi_instance* object) const { object->release(); }
};
template <class T>
using ModuleRef = std::unique_ptr<T, ReleaseInstance>;

class LoadedModule {
 public:
  explicit LoadedModule(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW)) {}
  ~LoadedModule() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  TRV_create_interface_factory_fn entry() const {
    return reinterpret_cast<TRV_create_interface_factory_fn>(
        dlsym(handle_, TRV_FACTORY_EXPORT_NAME));
  }

 private:
  void* handle_;
};

// The interface T from the factory, converted by a checked downcast; null when the factory
// answers null or an object of another type (which is then released).
template <class T>
ModuleRef<T> get_interface(TRVi_interface_factory* factory) {
  TRVi_instance* object = factory->get_interface(TRV_type_name<T>(), 0);
  if (object == nullptr) return nullptr;
  T* wanted = dynamic_cast<T*>(object);
  if (wanted == nullptr) object->release();
  return ModuleRef<T>(wanted);
}

class CryptoModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module_.loaded()) << dlerror();
    ASSERT_NE(module_.entry(), nullptr);
    factory_.reset(module_.entry()());
    ASSERT_NE(factory_, nullptr);
  }

  template <class T>
  ModuleRef<T> get() {
    ModuleRef<T> object = get_interface<T>(factory_.get());
    EXPECT_NE(object, nullptr) << TRV_type_name<T>();
    return object;
  }

  ModuleRef<TRVi_buffer> buffer(const std::vector<uint8_t>& bytes) {
    ModuleRef<TRVi_buffer> b = get<TRVi_buffer>();
    EXPECT_TRUE(b->set(bytes.data(), static_cast<unsigned>(bytes.size())));
    return b;
  }

  static std::vector<uint8_t> bytes_of(TRVi_buffer* b) {
    return std::vector<uint8_t>(b->data(), b->data() + b->size());
  }

  LoadedModule module_{ZPH_TEST_CRYPTO_MODULE};
  ModuleRef<TRVi_interface_factory> factory_;
};

inline std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::vector<uint8_t> text_bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace zph::cryptomodule::test
