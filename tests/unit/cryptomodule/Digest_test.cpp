#include "CryptoModuleFixture.h"

namespace zph::cryptomodule::test {
namespace {

using DigestTest = CryptoModuleTest;

TEST_F(DigestTest, Sha256KnownAnswers) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  ModuleRef<TRVi_crypto_digest_gen> gen = get<TRVi_crypto_digest_gen>();
  for (const Case& c : cases) {
    ModuleRef<TRVi_buffer> in = buffer(text_bytes(c.input));
    ModuleRef<TRVi_buffer> out = buffer({0xEE});  // replaced, not appended to
    ASSERT_TRUE(gen->digest(in.get(), out.get(), "SHA256")) << c.input;
    EXPECT_EQ(bytes_of(out.get()), from_hex(c.digest)) << c.input;
  }
}

TEST_F(DigestTest, OtherAlgorithmNamesAndMissingBuffersFail) {
  ModuleRef<TRVi_crypto_digest_gen> gen = get<TRVi_crypto_digest_gen>();
  ModuleRef<TRVi_buffer> in = buffer(text_bytes("abc"));
  ModuleRef<TRVi_buffer> out = buffer({1, 2});
  for (const char* name : {"SHA-256", "sha256", "SHA1", ""}) {
    EXPECT_FALSE(gen->digest(in.get(), out.get(), name)) << name;
  }
  EXPECT_EQ(bytes_of(out.get()), (std::vector<uint8_t>{1, 2}));
  EXPECT_FALSE(gen->digest(in.get(), out.get(), nullptr));
  EXPECT_FALSE(gen->digest(nullptr, out.get(), "SHA256"));
  EXPECT_FALSE(gen->digest(in.get(), nullptr, "SHA256"));
}

}  // namespace
}  // namespace zph::cryptomodule::test
