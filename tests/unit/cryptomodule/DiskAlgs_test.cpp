#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "CryptoModuleFixture.h"

namespace zph::cryptomodule::test {
namespace {

std::vector<uint8_t> counting(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(start + i);
  return out;
}

// Plain AES-256-CBC from OpenSSL, no padding, for whole blocks.
std::vector<uint8_t> openssl_cbc(bool encrypt, const std::vector<uint8_t>& key,
                                 const std::vector<uint8_t>& iv, const std::vector<uint8_t>& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(in.size() + 16);
  int n = 0, tail = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// CBC-CS3 built from plain CBC: encrypt the zero-padded text, then put the last cipher block
// before the next-to-last one and cut that one to the length of the last partial block.
std::vector<uint8_t> reference_cs3_encrypt(const std::vector<uint8_t>& key,
                                           const std::vector<uint8_t>& iv,
                                           const std::vector<uint8_t>& plain) {
  if (plain.size() <= 16) return openssl_cbc(true, key, iv, plain);
  std::vector<uint8_t> padded = plain;
  padded.resize((plain.size() + 15) / 16 * 16, 0);
  std::vector<uint8_t> c = openssl_cbc(true, key, iv, padded);
  size_t blocks = c.size() / 16;
  size_t last = plain.size() - (blocks - 1) * 16;  // 1..16 bytes in the final block
  std::vector<uint8_t> out(c.begin(), c.begin() + (blocks - 2) * 16);
  out.insert(out.end(), c.end() - 16, c.end());
  out.insert(out.end(), c.end() - 32, c.end() - 32 + last);
  return out;
}

class DiskAlgsTest : public CryptoModuleTest {
 protected:
  void SetUp() override {
    CryptoModuleTest::SetUp();
    algs_ = get<TRVi_crypto_disk_algs>();
    ASSERT_NE(algs_->enumerate(0, &descriptor_), 0);
    ASSERT_NE(descriptor_.info, nullptr);
    descriptor_.info(reinterpret_cast<uint8_t*>(&descriptor_) + 192);
    context_.assign(descriptor_.info_area.context_size, 0);
  }

  // Sets the key and runs the extended crypt call in place on data.
  int crypt(bool encrypt, const std::vector<uint8_t>& key, const uint8_t* iv, unsigned iv_length,
            std::vector<uint8_t>& data) {
    int rc = descriptor_.set_key(static_cast<unsigned>(key.size()), key.data(),
                                 static_cast<unsigned>(context_.size()), context_.data());
    if (rc != 0) return rc;
    return descriptor_.crypt_ex(encrypt ? 1 : 0, context_.data(), iv_length, iv,
                                static_cast<unsigned>(data.size()), 1, data.data(), data.data(), 0);
  }

  ModuleRef<TRVi_crypto_disk_algs> algs_;
  TRV_disk_alg_descriptor descriptor_;
  std::vector<uint8_t> context_;
  const std::vector<uint8_t> key_ = counting(32);
  const std::vector<uint8_t> iv_ = counting(16, 0xF0);
};

TEST_F(DiskAlgsTest, TheTableHoldsAlgorithm0x12AtTheFixedOffsets) {
  EXPECT_EQ(algs_->count(), 1u);
  TRV_disk_alg_descriptor none;
  EXPECT_EQ(algs_->enumerate(1, &none), 0);
  EXPECT_EQ(algs_->enumerate(0, nullptr), 0);

  const auto* raw = reinterpret_cast<const uint8_t*>(&descriptor_);
  int32_t id;
  uint32_t context_size;
  void* set_key;
  void* crypt_ex;
  std::memcpy(&id, raw + 192, 4);
  std::memcpy(&context_size, raw + 462, 4);
  std::memcpy(&set_key, raw + 8, 8);
  std::memcpy(&crypt_ex, raw + 56, 8);
  EXPECT_EQ(id, 0x12);
  EXPECT_GT(context_size, 0u);
  EXPECT_LT(context_size, 4096u);
  EXPECT_NE(set_key, nullptr);
  EXPECT_NE(crypt_ex, nullptr);
  EXPECT_STREQ(descriptor_.info_area.name, "AES-256-CBC-CS3");
  EXPECT_EQ(descriptor_.info_area.key_length, 32u);
  EXPECT_EQ(descriptor_.info_area.iv_length, 16u);
}

TEST_F(DiskAlgsTest, RoundTripKeepsTheLength) {
  for (size_t length : {16, 17, 31, 32, 33, 100}) {
    const std::vector<uint8_t> plain = counting(length, 0x30);
    std::vector<uint8_t> data = plain;
    ASSERT_EQ(crypt(true, key_, iv_.data(), 16, data), 0) << length;
    EXPECT_EQ(data.size(), length);
    EXPECT_NE(data, plain) << length;
    ASSERT_EQ(crypt(false, key_, iv_.data(), 16, data), 0) << length;
    EXPECT_EQ(data, plain) << length;
  }
}

// The variant is CBC-CS3: with whole blocks the last two cipher blocks are swapped. Pinned
// with `openssl enc -aes-256-cbc -nopad` on "ABC...ZABCDEF", blocks then swapped.
TEST_F(DiskAlgsTest, KnownAnswerForWholeBlocks) {
  std::vector<uint8_t> data = text_bytes("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF");
  ASSERT_EQ(crypt(true, key_, iv_.data(), 16, data), 0);
  EXPECT_EQ(data, from_hex("523fb277fa0fb0d9324269a65c948454"
                           "91d9d48d10ca61a299226733658a2bd9"));

  for (size_t blocks : {1, 2, 3, 4}) {
    const std::vector<uint8_t> plain = counting(blocks * 16, 0x61);
    std::vector<uint8_t> expected = openssl_cbc(true, key_, iv_, plain);
    if (blocks > 1) {
      std::swap_ranges(expected.end() - 32, expected.end() - 16, expected.end() - 16);
    }
    std::vector<uint8_t> data = plain;
    ASSERT_EQ(crypt(true, key_, iv_.data(), 16, data), 0);
    EXPECT_EQ(data, expected) << blocks;
  }
}

TEST_F(DiskAlgsTest, PartialBlocksMatchCs3BuiltFromPlainCbc) {
  for (size_t length : {17, 31, 33, 47, 100}) {
    const std::vector<uint8_t> plain = counting(length, 0x05);
    std::vector<uint8_t> data = plain;
    ASSERT_EQ(crypt(true, key_, iv_.data(), 16, data), 0);
    EXPECT_EQ(data, reference_cs3_encrypt(key_, iv_, plain)) << length;
  }
}

TEST_F(DiskAlgsTest, InputsUnderOneBlockAreRefusedAndLeftAlone) {
  for (size_t length : {0, 1, 15}) {
    std::vector<uint8_t> data = counting(length);
    std::vector<uint8_t> before = data;
    EXPECT_EQ(static_cast<unsigned>(crypt(true, key_, iv_.data(), 16, data)),
              TRV_DISK_E_DATA_LENGTH)
        << length;
    EXPECT_EQ(data, before);
  }
}

// Clients name an IV length of 32 while their IVs are 16 bytes followed by zeros; the cipher
// uses 16 bytes and never reads past the length it is given.
TEST_F(DiskAlgsTest, IvBytesBeyondTheGivenLengthAreNeverRead) {
  const std::vector<uint8_t> plain = counting(40);
  std::vector<uint8_t> with16 = plain;
  {
    auto iv = std::make_unique<uint8_t[]>(16);  // exactly 16: a read past it trips ASan
    std::memcpy(iv.get(), iv_.data(), 16);
    ASSERT_EQ(crypt(true, key_, iv.get(), 16, with16), 0);
  }
  std::vector<uint8_t> padded32 = iv_;
  padded32.resize(32, 0);
  std::vector<uint8_t> with32 = plain;
  ASSERT_EQ(crypt(true, key_, padded32.data(), 32, with32), 0);
  EXPECT_EQ(with16, with32);

  // A short IV is padded with zeros, not filled from memory beyond it.
  std::vector<uint8_t> short_iv(iv_.begin(), iv_.begin() + 8);
  std::vector<uint8_t> zero_tail = short_iv;
  zero_tail.resize(16, 0);
  std::vector<uint8_t> a = plain, b = plain;
  ASSERT_EQ(crypt(true, key_, short_iv.data(), 8, a), 0);
  ASSERT_EQ(crypt(true, key_, zero_tail.data(), 16, b), 0);
  EXPECT_EQ(a, b);
}

TEST_F(DiskAlgsTest, OneIvWithSeveralKeysGivesUnrelatedCiphers) {
  const std::vector<uint8_t> plain = counting(48);
  std::vector<uint8_t> a = plain, b = plain;
  ASSERT_EQ(crypt(true, key_, iv_.data(), 16, a), 0);
  std::vector<uint8_t> other_key = key_;
  other_key[31] ^= 0x80;
  ASSERT_EQ(crypt(true, other_key, iv_.data(), 16, b), 0);
  for (size_t block = 0; block < 3; ++block) {
    EXPECT_NE(0, std::memcmp(a.data() + block * 16, b.data() + block * 16, 16)) << block;
  }
}

TEST_F(DiskAlgsTest, SetKeyRefusesWrongLengthsAndSmallContexts) {
  struct Case {
    unsigned key_length;
    size_t context_size;
    unsigned rc;
  };
  const Case cases[] = {{16, context_.size(), TRV_DISK_E_KEY_LENGTH},
                        {31, context_.size(), TRV_DISK_E_KEY_LENGTH},
                        {33, context_.size(), TRV_DISK_E_KEY_LENGTH},
                        {32, context_.size() - 1, TRV_DISK_E_CONTEXT_SIZE},
                        {32, context_.size(), TRV_DISK_OK}};
  for (const Case& c : cases) {
    // Exactly the key bytes the call names, so ASan sees any read past them.
    auto key = std::make_unique<uint8_t[]>(c.key_length);
    std::vector<uint8_t> context(c.context_size, 0);
    EXPECT_EQ(static_cast<unsigned>(descriptor_.set_key(
                  c.key_length, key.get(), static_cast<unsigned>(context.size()), context.data())),
              c.rc)
        << c.key_length << " " << c.context_size;
  }
  EXPECT_EQ(static_cast<unsigned>(descriptor_.set_key(32, nullptr, 64, context_.data())),
            TRV_DISK_E_PARAMETER);
}

TEST_F(DiskAlgsTest, CryptRefusesContextsWithoutKeyAndOddArguments) {
  std::vector<uint8_t> data = counting(32);
  std::vector<uint8_t> blank(context_.size(), 0);
  EXPECT_EQ(static_cast<unsigned>(descriptor_.crypt_ex(1, blank.data(), 16, iv_.data(), 32, 1,
                                                       data.data(), data.data(), 0)),
            TRV_DISK_E_CONTEXT);
  ASSERT_EQ(
      descriptor_.set_key(32, key_.data(), static_cast<unsigned>(context_.size()), context_.data()),
      0);
  struct Case {
    int encrypt;
    unsigned iv_length;
    const void* iv;
    int units;
    int reserved;
  };
  const Case cases[] = {{2, 16, iv_.data(), 1, 0},
                        {1, 0, iv_.data(), 1, 0},
                        {1, 16, nullptr, 1, 0},
                        {1, 16, iv_.data(), 2, 0},
                        {1, 16, iv_.data(), 1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<unsigned>(descriptor_.crypt_ex(c.encrypt, context_.data(), c.iv_length,
                                                         c.iv, 32, c.units, data.data(),
                                                         data.data(), c.reserved)),
              TRV_DISK_E_PARAMETER);
  }
  EXPECT_EQ(data, counting(32));
}

TEST_F(DiskAlgsTest, SeparateOutputLeavesTheInputAlone) {
  const std::vector<uint8_t> plain = counting(33);
  std::vector<uint8_t> in_place = plain;
  ASSERT_EQ(crypt(true, key_, iv_.data(), 16, in_place), 0);
  std::vector<uint8_t> input = plain, output(plain.size(), 0);
  ASSERT_EQ(descriptor_.crypt_ex(1, context_.data(), 16, iv_.data(), 33, 1, input.data(),
                                 output.data(), 0),
            0);
  EXPECT_EQ(input, plain);
  EXPECT_EQ(output, in_place);
}

}  // namespace
}  // namespace zph::cryptomodule::test
