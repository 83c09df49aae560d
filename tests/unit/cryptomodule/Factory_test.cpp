#include <typeinfo>

#include "CryptoModuleFixture.h"

namespace zph::cryptomodule::test {
namespace {

using FactoryTest = CryptoModuleTest;

template <class T>
bool is_interface(TRVi_instance* object) {
  return dynamic_cast<T*>(object) != nullptr;
}

TEST_F(FactoryTest, EveryTypeNameGivesAnObjectOfThatInterface) {
  struct Case {
    const char* name;
    bool (*is)(TRVi_instance*);
  };
  const Case cases[] = {
      {"class TRVi_buffer", &is_interface<TRVi_buffer>},
      {"class TRVi_crypto_enc_data", &is_interface<TRVi_crypto_enc_data>},
      {"class TRVi_crypto_asym_encryptor", &is_interface<TRVi_crypto_asym_encryptor>},
      {"class TRVi_crypto_digest_gen", &is_interface<TRVi_crypto_digest_gen>},
      {"class TRVi_crypto_pkcs5_hash_gen", &is_interface<TRVi_crypto_pkcs5_hash_gen>},
      {"class TRVi_rand_source", &is_interface<TRVi_rand_source>},
      {"class TRVi_crypto_disk_algs", &is_interface<TRVi_crypto_disk_algs>},
  };
  for (const Case& c : cases) {
    ModuleRef<TRVi_instance> object(factory_->get_interface(c.name, 0));
    ASSERT_NE(object, nullptr) << c.name;
    EXPECT_TRUE(c.is(object.get())) << c.name;
    // The checked downcast also refuses across the module boundary.
    const std::string name = c.name;
    EXPECT_EQ(is_interface<TRVi_buffer>(object.get()), name == "class TRVi_buffer") << c.name;
    EXPECT_EQ(is_interface<TRVi_rand_source>(object.get()), name == "class TRVi_rand_source")
        << c.name;
    EXPECT_FALSE(is_interface<TRVi_interface_factory>(object.get())) << c.name;
  }
}

TEST_F(FactoryTest, NamesOtherThanTheHandBuiltOnesGiveNull) {
  const std::string mangled = typeid(TRVi_buffer).name();
  const char* names[] = {"TRVi_buffer",         "class trvi_buffer",
                         "class TRVi_buffer ",  "struct TRVi_buffer",
                         mangled.c_str(),       "",
                         "class TRVi_instance", "class TRVi_interface_factory",
                         "class TRVi_unknown"};
  for (const char* name : names) {
    EXPECT_EQ(factory_->get_interface(name, 0), nullptr) << name;
  }
  EXPECT_EQ(factory_->get_interface(nullptr, 0), nullptr);
  EXPECT_EQ(factory_->get_interface("class TRVi_buffer", 1), nullptr);
}

TEST_F(FactoryTest, ShutdownStopsNewObjectsAndLeavesEarlierOnesWorking) {
  ModuleRef<TRVi_buffer> before = get<TRVi_buffer>();
  factory_->shutdown();
  EXPECT_EQ(factory_->get_interface("class TRVi_buffer", 0), nullptr);
  const uint8_t byte = 7;
  EXPECT_TRUE(before->set(&byte, 1));
  EXPECT_EQ(before->size(), 1u);
}

TEST_F(FactoryTest, EachEntryCallMakesAFactoryOfItsOwn) {
  ModuleRef<TRVi_interface_factory> second(module_.entry()());
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second.get(), factory_.get());
  second->shutdown();
  EXPECT_NE(ModuleRef<TRVi_buffer>(get_interface<TRVi_buffer>(factory_.get())), nullptr);
}

TEST_F(FactoryTest, ReferenceCountKeepsTheObjectUntilTheLastRelease) {
  TRVi_buffer* raw = get<TRVi_buffer>().release();
  EXPECT_EQ(raw->add_ref(), 2u);
  EXPECT_EQ(raw->release(), 1u);
  EXPECT_EQ(raw->size(), 0u);  // still alive
  EXPECT_EQ(raw->release(), 0u);
}

TEST(CryptoModuleFiles, OnlyTheFipsFileReportsFipsMode) {
  struct Case {
    const char* path;
    int fips;
  };
  for (const Case& c : {Case{ZPH_TEST_CRYPTO_MODULE, 0}, Case{ZPH_TEST_CRYPTO_MODULE_FIPS, 1}}) {
    LoadedModule module(c.path);
    ASSERT_TRUE(module.loaded()) << c.path;
    ASSERT_NE(module.entry(), nullptr) << c.path;
    ModuleRef<TRVi_interface_factory> factory(module.entry()());
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->fips_mode(), c.fips) << c.path;
    // Both files are the whole module.
    EXPECT_NE(get_interface<TRVi_crypto_disk_algs>(factory.get()), nullptr) << c.path;
  }
}

// Clients call by slot number; a virtual destructor or a reordered declaration would move
// the slots. Calls go through the raw table to pin the positions.
template <class Fn>
Fn slot(void* object, int index) {
  return reinterpret_cast<Fn>((*reinterpret_cast<void***>(object))[index]);
}

TEST_F(FactoryTest, SlotNumbersAreThoseClientsCall) {
  using GetInterface = TRVi_instance* (*)(void*, const char*, unsigned);
  TRVi_instance* object =
      slot<GetInterface>(factory_.get(), 3)(factory_.get(), "class TRVi_buffer", 0);
  ASSERT_NE(object, nullptr);
  auto* buffer = dynamic_cast<TRVi_buffer*>(object);
  ASSERT_NE(buffer, nullptr);

  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_TRUE(slot<bool (*)(void*, const uint8_t*, unsigned)>(buffer, 9)(buffer, bytes, 3));
  EXPECT_EQ(slot<unsigned (*)(void*)>(buffer, 5)(buffer), 3u);
  EXPECT_EQ(slot<uint8_t* (*)(void*)>(buffer, 6)(buffer)[2], 3);
  EXPECT_EQ(slot<unsigned (*)(void*)>(buffer, 0)(buffer), 2u);  // add_ref
  EXPECT_EQ(slot<unsigned (*)(void*)>(buffer, 1)(buffer), 1u);  // release
  EXPECT_EQ(slot<unsigned (*)(void*)>(buffer, 1)(buffer), 0u);

  ModuleRef<TRVi_crypto_enc_data> enc = get<TRVi_crypto_enc_data>();
  slot<void (*)(void*, unsigned)>(enc.get(), 4)(enc.get(), 9);
  EXPECT_EQ(enc->algorithm(), 9u);
  slot<void (*)(void*, unsigned)>(enc.get(), 2)(enc.get(), 32);
  EXPECT_EQ(enc->expected_plaintext_size(), 32u);
  EXPECT_EQ(slot<TRVi_buffer* (*)(void*)>(enc.get(), 6)(enc.get()), enc->data_buffer());

  ModuleRef<TRVi_crypto_disk_algs> algs = get<TRVi_crypto_disk_algs>();
  TRV_disk_alg_descriptor descriptor;
  EXPECT_NE(slot<int (*)(void*, unsigned, void*)>(algs.get(), 3)(algs.get(), 0, &descriptor), 0);
  EXPECT_NE(descriptor.crypt_ex, nullptr);
}

}  // namespace
}  // namespace zph::cryptomodule::test
