#include <cstring>

#include "CryptoModuleFixture.h"

namespace zph::cryptomodule::test {
namespace {

using Pkcs5HashGenTest = CryptoModuleTest;

TRV_pkcs5_params block(const std::vector<uint8_t>& salt, int iterations, uint32_t key_length) {
  TRV_pkcs5_params params;
  std::memset(&params, 0xA5, sizeof params);  // outputs must not depend on what was there
  std::memcpy(params.salt, salt.data(), sizeof params.salt);
  params.iterations = iterations;
  params.key_length = key_length;
  return params;
}

std::vector<uint8_t> repeat(const std::string& text, int times) {
  std::vector<uint8_t> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::vector<uint8_t> counting(int n) {
  std::vector<uint8_t> out(n);
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

// The block holds exactly 32 salt bytes, so the usual short-salt vectors do not apply;
// these were computed with Python's hashlib.pbkdf2_hmac("sha256", ...), which gives the
// published "password"/"salt" vector 120fb6cf... for c=1.
TEST_F(Pkcs5HashGenTest, Pbkdf2HmacSha256KnownAnswers) {
  struct Case {
    std::vector<uint8_t> password;
    std::vector<uint8_t> salt;
    int iterations;
    const char* key;
  };
  const Case cases[] = {
      {text_bytes("password"), repeat("salt", 8), 1,
       "0ff9cbcd8e1ccb83cc90344c21a532e47a3b59c08d03b2ffe6da25c39e4bd675"},
      {text_bytes("password"), repeat("salt", 8), 4096,
       "aaf3936a3de94f4ef2af712fcc614c0cc5d22f17b5d26a8dc7fa4e25733d43e9"},
      // "Pässwörd" as UTF-16LE, the form clients pass, at the system's 10000 iterations.
      {from_hex("5000e400730073007700f60072006400"), counting(32), 10000,
       "4b598aadbfccd011267208d02fe0c32d153898a482912df949ada1619d4798fa"
       "01051b8678ec322d65a5462140b54b5111955c96e16f6ccf819a6196e505a617"},
      {{}, counting(32), 2, "c788e6fb4efa3f1ed0b49f20b747dfc3"},
  };
  ModuleRef<TRVi_crypto_pkcs5_hash_gen> gen = get<TRVi_crypto_pkcs5_hash_gen>();
  for (const Case& c : cases) {
    const std::vector<uint8_t> expected = from_hex(c.key);
    TRV_pkcs5_params params = block(c.salt, c.iterations, static_cast<uint32_t>(expected.size()));
    ModuleRef<TRVi_buffer> password = buffer(c.password);
    ASSERT_TRUE(gen->generate(password.get(), &params)) << c.key;
    EXPECT_EQ(std::vector<uint8_t>(params.key, params.key + expected.size()), expected);
    EXPECT_EQ(params.result, TRV_PKCS5_RESULT_PBKDF2_HMAC_SHA256);
    // Inputs untouched, and nothing of the old block left beyond the key.
    EXPECT_EQ(params.iterations, c.iterations);
    EXPECT_EQ(params.key_length, expected.size());
    for (size_t i = expected.size(); i < sizeof params.key; ++i) {
      ASSERT_EQ(params.key[i], 0) << "offset " << i;
    }
  }
}

TEST_F(Pkcs5HashGenTest, KeyLengthsFromOneTo512AndPositiveIterations) {
  struct Case {
    uint32_t key_length;
    int iterations;
    bool accepted;
  };
  const Case cases[] = {{0, 1, false},  {1, 1, true},    {32, 1, true},
                        {512, 1, true}, {513, 1, false}, {0xFFFFFFFFu, 1, false},
                        {32, 0, false}, {32, -5, false}};
  ModuleRef<TRVi_crypto_pkcs5_hash_gen> gen = get<TRVi_crypto_pkcs5_hash_gen>();
  ModuleRef<TRVi_buffer> password = buffer(text_bytes("pw"));
  for (const Case& c : cases) {
    TRV_pkcs5_params params = block(counting(32), c.iterations, c.key_length);
    EXPECT_EQ(gen->generate(password.get(), &params), c.accepted)
        << c.key_length << " " << c.iterations;
    if (!c.accepted) {
      EXPECT_EQ(params.result, 0);
      EXPECT_EQ(std::vector<uint8_t>(params.key, params.key + sizeof params.key),
                std::vector<uint8_t>(sizeof params.key, 0));
    }
  }
  EXPECT_FALSE(gen->generate(password.get(), nullptr));
  TRV_pkcs5_params params = block(counting(32), 1, 32);
  EXPECT_FALSE(gen->generate(nullptr, &params));
}

TEST_F(Pkcs5HashGenTest, ALongerKeyStartsWithTheShorterOne) {
  ModuleRef<TRVi_crypto_pkcs5_hash_gen> gen = get<TRVi_crypto_pkcs5_hash_gen>();
  ModuleRef<TRVi_buffer> password = buffer(text_bytes("secret"));
  TRV_pkcs5_params short_key = block(counting(32), 3, 32);
  TRV_pkcs5_params long_key = block(counting(32), 3, 512);
  ASSERT_TRUE(gen->generate(password.get(), &short_key));
  ASSERT_TRUE(gen->generate(password.get(), &long_key));
  EXPECT_EQ(0, std::memcmp(short_key.key, long_key.key, 32));
  // Every salt byte counts, the last one too.
  std::vector<uint8_t> other_salt = counting(32);
  other_salt[31] ^= 1;
  TRV_pkcs5_params other = block(other_salt, 3, 32);
  ASSERT_TRUE(gen->generate(password.get(), &other));
  EXPECT_NE(0, std::memcmp(short_key.key, other.key, 32));
}

}  // namespace
}  // namespace zph::cryptomodule::test
