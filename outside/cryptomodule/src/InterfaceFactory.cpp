#include "InterfaceFactory.h"

#include <cstring>
#include <new>

#include "AsymEncryptor.h"
#include "Buffer.h"
#include "DigestGen.h"
#include "DiskAlgs.h"
#include "EncData.h"
#include "Pkcs5HashGen.h"
#include "RandSource.h"

namespace zph::cryptomodule {

namespace {

template <class Object>
TRVi_instance* make() {
  return new (std::nothrow) Object;
}

struct Creator {
  const char* type_name;
  TRVi_instance* (*create)();
};

constexpr Creator kCreators[] = {
    {TRV_type_name<TRVi_buffer>(), &make<Buffer>},
    {TRV_type_name<TRVi_crypto_enc_data>(), &make<EncData>},
    {TRV_type_name<TRVi_crypto_asym_encryptor>(), &make<AsymEncryptor>},
    {TRV_type_name<TRVi_crypto_digest_gen>(), &make<DigestGen>},
    {TRV_type_name<TRVi_crypto_pkcs5_hash_gen>(), &make<Pkcs5HashGen>},
    {TRV_type_name<TRVi_rand_source>(), &make<RandSource>},
    {TRV_type_name<TRVi_crypto_disk_algs>(), &make<DiskAlgs>},
};

}  // namespace

void InterfaceFactory::shutdown() { shut_down_.store(true); }

TRVi_instance* InterfaceFactory::get_interface(const char* type_name, unsigned flags) {
  if (type_name == nullptr || flags != 0 || shut_down_.load()) return nullptr;
  for (const Creator& creator : kCreators) {
    if (std::strcmp(creator.type_name, type_name) == 0) {
      try {
        return creator.create();
      } catch (...) {  // no exception leaves the module
        return nullptr;
      }
    }
  }
  return nullptr;
}

int InterfaceFactory::fips_mode() { return module_is_fips() ? 1 : 0; }

}  // namespace zph::cryptomodule
