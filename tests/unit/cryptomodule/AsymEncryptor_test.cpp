#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "CryptoModuleFixture.h"

namespace zph::cryptomodule::test {
namespace {

// A key pair as DER PKCS #1: RSAPublicKey and RSAPrivateKey.
struct DerKeyPair {
  std::vector<uint8_t> public_key;
  std::vector<uint8_t> private_key;
};

DerKeyPair generate_pair(unsigned bits) {
  DerKeyPair pair;
  EVP_PKEY* pkey = EVP_RSA_gen(bits);
  if (pkey == nullptr) return pair;
  unsigned char* der = nullptr;
  int n = i2d_PublicKey(pkey, &der);
  if (n > 0) pair.public_key.assign(der, der + n);
  OPENSSL_free(der);
  der = nullptr;
  n = i2d_PrivateKey(pkey, &der);
  if (n > 0) pair.private_key.assign(der, der + n);
  OPENSSL_clear_free(der, n > 0 ? n : 0);
  EVP_PKEY_free(pkey);
  return pair;
}

class AsymEncryptorTest : public CryptoModuleTest {
 protected:
  static void SetUpTestSuite() {
    pair2048_ = generate_pair(2048);
    pair1024_ = generate_pair(1024);
    other2048_ = generate_pair(2048);
  }

  void SetUp() override {
    CryptoModuleTest::SetUp();
    ASSERT_FALSE(pair2048_.public_key.empty());
    ASSERT_FALSE(pair2048_.private_key.empty());
    rsa_ = get<TRVi_crypto_asym_encryptor>();
  }

  ModuleRef<TRVi_crypto_enc_data> encrypt(const DerKeyPair& pair,
                                          const std::vector<uint8_t>& plain) {
    ModuleRef<TRVi_buffer> key = buffer(pair.public_key);
    ModuleRef<TRVi_buffer> in = buffer(plain);
    ModuleRef<TRVi_crypto_enc_data> out = get<TRVi_crypto_enc_data>();
    if (!rsa_->encrypt(key.get(), in.get(), out.get(), "RSA-PKCS1")) return nullptr;
    return out;
  }

  // The result buffer after decrypt; ok is what decrypt answered.
  std::vector<uint8_t> decrypt(const DerKeyPair& pair, TRVi_crypto_enc_data* enc, bool& ok) {
    ModuleRef<TRVi_buffer> key = buffer(pair.private_key);
    ModuleRef<TRVi_buffer> out = buffer({0xEE});
    ok = rsa_->decrypt(key.get(), enc, out.get());
    return bytes_of(out.get());
  }

  static DerKeyPair pair2048_;
  static DerKeyPair pair1024_;
  static DerKeyPair other2048_;
  ModuleRef<TRVi_crypto_asym_encryptor> rsa_;
};

DerKeyPair AsymEncryptorTest::pair2048_;
DerKeyPair AsymEncryptorTest::pair1024_;
DerKeyPair AsymEncryptorTest::other2048_;

TEST_F(AsymEncryptorTest, RoundTripsUpToTheLargestPlaintext) {
  for (size_t length : {size_t{1}, size_t{32}, size_t{245}}) {
    std::vector<uint8_t> plain(length);
    for (size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
    ModuleRef<TRVi_crypto_enc_data> enc = encrypt(pair2048_, plain);
    ASSERT_NE(enc, nullptr) << length;
    EXPECT_EQ(enc->algorithm(), rsa_->algorithm_id("RSA-PKCS1"));
    EXPECT_EQ(enc->data_buffer()->size(), 256u);
    bool ok = false;
    EXPECT_EQ(decrypt(pair2048_, enc.get(), ok), plain) << length;
    EXPECT_TRUE(ok) << length;
  }
  EXPECT_EQ(encrypt(pair2048_, std::vector<uint8_t>(246, 1)), nullptr);
}

TEST_F(AsymEncryptorTest, PaddingIsRandomisedPkcs1) {
  const std::vector<uint8_t> plain(32, 0x42);
  ModuleRef<TRVi_crypto_enc_data> a = encrypt(pair2048_, plain);
  ModuleRef<TRVi_crypto_enc_data> b = encrypt(pair2048_, plain);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(bytes_of(a->data_buffer()), bytes_of(b->data_buffer()));

  // OpenSSL's own RSA-PKCS1 decryption reads the module's cipher.
  const std::vector<uint8_t> der = pair2048_.private_key;
  const unsigned char* p = der.data();
  EVP_PKEY* pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(pkey, nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  std::vector<uint8_t> cipher = bytes_of(a->data_buffer());
  std::vector<uint8_t> out(256);
  size_t out_length = out.size();
  EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &out_length, cipher.data(), cipher.size()), 1);
  out.resize(out_length);
  EXPECT_EQ(out, plain);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
}

TEST_F(AsymEncryptorTest, ExpectedPlaintextSizeMustMatchWhenSet) {
  const std::vector<uint8_t> plain(32, 0x17);
  ModuleRef<TRVi_crypto_enc_data> enc = encrypt(pair2048_, plain);
  ASSERT_NE(enc, nullptr);
  bool ok = false;
  enc->set_expected_plaintext_size(32);
  EXPECT_EQ(decrypt(pair2048_, enc.get(), ok), plain);
  EXPECT_TRUE(ok);
  enc->set_expected_plaintext_size(31);
  EXPECT_EQ(decrypt(pair2048_, enc.get(), ok), (std::vector<uint8_t>{0xEE}));
  EXPECT_FALSE(ok);
}

TEST_F(AsymEncryptorTest, RefusesWhatItCannotDecryptSoundly) {
  const std::vector<uint8_t> plain(32, 0x17);
  ModuleRef<TRVi_crypto_enc_data> enc = encrypt(pair2048_, plain);
  ASSERT_NE(enc, nullptr);
  enc->set_expected_plaintext_size(32);
  bool ok = true;
  decrypt(other2048_, enc.get(), ok);
  EXPECT_FALSE(ok) << "another key's private half";

  enc->set_algorithm(0);
  decrypt(pair2048_, enc.get(), ok);
  EXPECT_FALSE(ok) << "no algorithm recorded";
  enc->set_algorithm(TRV_ALG_ID_RSA_PKCS1);

  std::vector<uint8_t> cut = bytes_of(enc->data_buffer());
  cut.pop_back();
  enc->data_buffer()->set(cut.data(), static_cast<unsigned>(cut.size()));
  decrypt(pair2048_, enc.get(), ok);
  EXPECT_FALSE(ok) << "cipher shorter than the modulus";
}

TEST_F(AsymEncryptorTest, KeysMustBeDerPkcs1OfTheRightHalf) {
  ModuleRef<TRVi_buffer> in = buffer({1, 2, 3});
  ModuleRef<TRVi_crypto_enc_data> out = get<TRVi_crypto_enc_data>();
  std::vector<uint8_t> trailing = pair2048_.public_key;
  trailing.push_back(0);
  std::vector<uint8_t> truncated(pair2048_.public_key.begin(), pair2048_.public_key.end() - 1);
  for (const std::vector<uint8_t>& bad :
       {trailing, truncated, std::vector<uint8_t>{}, text_bytes("not a key")}) {
    ModuleRef<TRVi_buffer> key = buffer(bad);
    EXPECT_FALSE(rsa_->encrypt(key.get(), in.get(), out.get(), "RSA-PKCS1")) << bad.size();
  }
  ModuleRef<TRVi_buffer> key = buffer(pair2048_.public_key);
  EXPECT_FALSE(rsa_->encrypt(key.get(), in.get(), out.get(), "RSA-OAEP"));
  EXPECT_FALSE(rsa_->encrypt(key.get(), in.get(), out.get(), nullptr));
  EXPECT_FALSE(rsa_->encrypt(key.get(), in.get(), nullptr, "RSA-PKCS1"));
  EXPECT_EQ(out->data_buffer()->size(), 0u);
}

TEST_F(AsymEncryptorTest, PublicKeyInfoGivesBlockSizes) {
  ASSERT_FALSE(pair1024_.public_key.empty());
  struct Case {
    const DerKeyPair* pair;
    unsigned block;
    int largest;
  };
  for (const Case& c : {Case{&pair2048_, 256, 245}, Case{&pair1024_, 128, 117}}) {
    ModuleRef<TRVi_buffer> key = buffer(c.pair->public_key);
    unsigned block = 0;
    int largest = 0;
    ASSERT_TRUE(rsa_->public_key_info(key.get(), &block, &largest, "RSA-PKCS1"));
    EXPECT_EQ(block, c.block);
    EXPECT_EQ(largest, c.largest);
  }
  ModuleRef<TRVi_buffer> key = buffer(pair2048_.private_key);
  unsigned block = 0;
  int largest = 0;
  EXPECT_FALSE(rsa_->public_key_info(key.get(), &block, &largest, "RSA-PKCS1"));
}

TEST_F(AsymEncryptorTest, AlgorithmIdsByName) {
  EXPECT_EQ(rsa_->algorithm_id("RSA-PKCS1"), TRV_ALG_ID_RSA_PKCS1);
  EXPECT_NE(rsa_->algorithm_id("RSA-PKCS1"), 0u);
  EXPECT_EQ(rsa_->algorithm_id("rsa-pkcs1"), 0u);
  EXPECT_EQ(rsa_->algorithm_id(nullptr), 0u);
}

}  // namespace
}  // namespace zph::cryptomodule::test
