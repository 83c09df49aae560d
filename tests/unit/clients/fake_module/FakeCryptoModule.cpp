// A crypto module for the client's tests. It passes every request on to the real module,
// except where the environment variable ZPH_FAKE_CRYPTO_MODE, read at each call, says to
// misbehave:
//   null_factory   the export answers null
//   wrong_type     every interface asked for comes back as an object of no interface at all
//   no_algorithm   the disk-algorithm table lacks algorithm 0x12
//   no_crypt_ex    algorithm 0x12 lacks the extended crypt function
//   cipher_fails   the cipher answers an error
//   hash_fails     the key derivation answers failure at once (key and result 0), as the
//                  real module does for a request it refuses
// fake_crypto_live_strays() counts the wrong-type objects not yet released;
// fake_crypto_hash_calls() counts the key derivations asked for, in every mode, and
// fake_crypto_last_iterations() is the iteration count of the last one.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cryptomodule/TRV_interfaces.h"

namespace {

std::atomic<int> g_live_strays{0};
std::atomic<int> g_hash_calls{0};
std::atomic<int> g_last_iterations{0};

std::string mode() {
  const char* value = std::getenv("ZPH_FAKE_CRYPTO_MODE");
  return value != nullptr ? value : "";
}

TRV_create_interface_factory_fn real_entry() {
  static void* module = dlopen(ZPH_REAL_CRYPTO_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<TRV_create_interface_factory_fn>(dlsym(module, TRV_FACTORY_EXPORT_NAME));
}

template <class Interface>
class Counted : public Interface {
 public:
  unsigned add_ref() override { return ++count_; }
  unsigned release() override {
    unsigned left = --count_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Counted() = default;

 private:
  std::atomic<unsigned> count_{1};
};

class Stray final : public Counted<TRVi_instance> {
 public:
  Stray() { ++g_live_strays; }
  ~Stray() override { --g_live_strays; }
};

void other_algorithm_info(void* area) {
  static_cast<TRV_disk_alg_info*>(area)->algorithm_id = 0x13;
}

int failing_crypt(int, void*, unsigned, const void*, unsigned, int, const void*, void*, int) {
  return static_cast<int>(TRV_DISK_E_CIPHER);
}

// The real table, changed as the mode says.
class DiskAlgs final : public Counted<TRVi_crypto_disk_algs> {
 public:
  explicit DiskAlgs(TRVi_crypto_disk_algs* real) : real_(real) {}
  ~DiskAlgs() override { real_->release(); }
  unsigned count() override { return real_->count(); }
  int enumerate(unsigned index, TRV_disk_alg_descriptor* descriptor) override {
    const std::string m = mode();
    if (m == "no_algorithm") {
      // One foreign algorithm and one entry without information function.
      if (index > 1) return 0;
      std::memset(descriptor, 0, sizeof(*descriptor));
      if (index == 0) descriptor->info = &other_algorithm_info;
      return 1;
    }
    int found = real_->enumerate(index, descriptor);
    if (found != 0 && m == "no_crypt_ex") descriptor->crypt_ex = nullptr;
    if (found != 0 && m == "cipher_fails") descriptor->crypt_ex = &failing_crypt;
    return found;
  }

 private:
  TRVi_crypto_disk_algs* real_;
};

// The real key derivation, counted.
class HashGen final : public Counted<TRVi_crypto_pkcs5_hash_gen> {
 public:
  explicit HashGen(TRVi_crypto_pkcs5_hash_gen* real) : real_(real) {}
  ~HashGen() override { real_->release(); }
  bool generate(const TRVi_buffer* password, TRV_pkcs5_params* params) override {
    ++g_hash_calls;
    g_last_iterations = params->iterations;
    if (mode() == "hash_fails") {
      std::memset(params->key, 0, sizeof(params->key));
      params->result = 0;
      return false;
    }
    return real_->generate(password, params);
  }

 private:
  TRVi_crypto_pkcs5_hash_gen* real_;
};

class Factory final : public Counted<TRVi_interface_factory> {
 public:
  explicit Factory(TRVi_interface_factory* real) : real_(real) {}
  ~Factory() override { real_->release(); }
  void shutdown() override { real_->shutdown(); }
  int fips_mode() override { return real_->fips_mode(); }
  TRVi_instance* get_interface(const char* type_name, unsigned flags) override {
    if (mode() == "wrong_type") return new (std::nothrow) Stray;
    TRVi_instance* object = real_->get_interface(type_name, flags);
    if (object == nullptr) return object;
    if (std::strcmp(type_name, TRV_type_name<TRVi_crypto_disk_algs>()) == 0)
      return new (std::nothrow) DiskAlgs(dynamic_cast<TRVi_crypto_disk_algs*>(object));
    if (std::strcmp(type_name, TRV_type_name<TRVi_crypto_pkcs5_hash_gen>()) == 0)
      return new (std::nothrow) HashGen(dynamic_cast<TRVi_crypto_pkcs5_hash_gen*>(object));
    return object;
  }

 private:
  TRVi_interface_factory* real_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) TRVi_interface_factory*
TRV_create_interface_factory() {
  if (mode() == "null_factory") return nullptr;
  TRV_create_interface_factory_fn entry = real_entry();
  TRVi_interface_factory* real = entry != nullptr ? entry() : nullptr;
  if (real == nullptr) return nullptr;
  return new (std::nothrow) Factory(real);
}

extern "C" __attribute__((visibility("default"))) int fake_crypto_live_strays() {
  return g_live_strays.load();
}

extern "C" __attribute__((visibility("default"))) int fake_crypto_hash_calls() {
  return g_hash_calls.load();
}

extern "C" __attribute__((visibility("default"))) int fake_crypto_last_iterations() {
  return g_last_iterations.load();
}
