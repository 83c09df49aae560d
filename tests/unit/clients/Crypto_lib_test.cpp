#include "clients/Crypto_lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "CryptoTestRoot.h"
#include "base/SecureBuffer.h"
#include "framework/QL_string.h"
#include "platform/library.h"
#include "platform/registry.h"

namespace {

using vyr::zph::base::SecureBuffer;
using zph::cryptomodule::CryptoModuleInstaller;

constexpr const char16_t* kModuleKey = u"SOFTWARE\\Varnok\\Brenmoor Folder Guard";
constexpr REGSAM kRead = KEY_READ | KEY_WOW64_64KEY;

std::vector<uint8_t> utf16le(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

std::vector<uint8_t> pbkdf2(const std::u16string& password, const std::vector<uint8_t>& salt,
                            int iterations, size_t length) {
  std::vector<uint8_t> pw = utf16le(password);
  std::vector<uint8_t> key(length);
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw.data()), static_cast<int>(pw.size()),
                    salt.data(), static_cast<int>(salt.size()), iterations, EVP_sha256(),
                    static_cast<int>(length), key.data());
  return key;
}

class CryptoLibTest : public zph::test::CryptoTestRoot {
 protected:
  static bool moduleWorks() {
    uint8_t bytes[8];
    return Crypto_lib::generate_random_bytes(bytes, sizeof(bytes));
  }
  void removeFile(const char* name) {
    ASSERT_TRUE(std::filesystem::remove(installPath() + "/" + name));
  }
};

// Which file the FipsMode value selects: only the expected file is left in the folder.
struct FipsCase {
  const char* name;
  int kind;  // 0 absent, 1 DWORD, 2 text
  uint32_t dword;
  const char16_t* text;
  bool fipsFile;
};
void PrintTo(const FipsCase& c, std::ostream* os) { *os << c.name; }

class FipsModeTest : public CryptoLibTest, public ::testing::WithParamInterface<FipsCase> {};

TEST_P(FipsModeTest, SelectsTheModuleFile) {
  const FipsCase& c = GetParam();
  installModule();
  if (c.kind == 0) CryptoModuleInstaller::remove_fips_mode();
  if (c.kind == 1) CryptoModuleInstaller::write_fips_mode(c.dword);
  if (c.kind == 2) CryptoModuleInstaller::write_fips_mode(std::u16string(c.text));

  const char* expected = c.fipsFile ? CryptoModuleInstaller::kFipsModuleFileName
                                    : CryptoModuleInstaller::kModuleFileName;
  const char* other = c.fipsFile ? CryptoModuleInstaller::kModuleFileName
                                 : CryptoModuleInstaller::kFipsModuleFileName;
  removeFile(expected);
  EXPECT_FALSE(moduleWorks()) << "the other file must not be loaded";
  CryptoModuleInstaller().install_registered(zph::test::kCryptoInstallDir, false);
  if (c.kind == 0) CryptoModuleInstaller::remove_fips_mode();
  if (c.kind == 1) CryptoModuleInstaller::write_fips_mode(c.dword);
  if (c.kind == 2) CryptoModuleInstaller::write_fips_mode(std::u16string(c.text));
  removeFile(other);
  EXPECT_TRUE(moduleWorks());
}

INSTANTIATE_TEST_SUITE_P(Values, FipsModeTest,
                         ::testing::Values(FipsCase{"Absent", 0, 0, nullptr, false},
                                           FipsCase{"Dword1", 1, 1, nullptr, true},
                                           FipsCase{"Dword12", 1, 12, nullptr, false},
                                           FipsCase{"Dword0", 1, 0, nullptr, false},
                                           FipsCase{"Text1", 2, 0, u"1", true},
                                           FipsCase{"Text01", 2, 0, u"01", false}),
                         [](const ::testing::TestParamInfo<FipsCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(CryptoLibTest, NoInstallDirFails) {
  EXPECT_FALSE(moduleWorks());
  CryptoModuleInstaller::write_fips_mode(0u);
  EXPECT_FALSE(moduleWorks());
}

TEST_F(CryptoLibTest, FolderWithoutModuleFailsUntilTheModuleArrives) {
  CryptoModuleInstaller::write_install_dir(zph::test::kCryptoInstallDir);
  EXPECT_FALSE(moduleWorks());
  uint8_t key[32];
  int result = 0;
  EXPECT_FALSE(Crypto_lib::generate_hash(u"pw", 10, "salt", 4, 32, &result, key));
  EXPECT_FALSE(moduleWorks()) << "still missing";
  installModule();
  EXPECT_TRUE(moduleWorks()) << "a failed load is tried again";
}

// The module runs with the caller's rights: it is loaded only when nobody else can have put
// it there, i.e. the file and every folder above it belong to the caller or root and give
// no other user write access. Each case changes one of them and changes it back.
struct ModulePathCase {
  const char* name;
  const char* below_root;  // under the root, "" for the root itself
  int mode;                // -1: left as it is
  uid_t owner;             // 0: left as it is
  bool loads;
};
void PrintTo(const ModulePathCase& c, std::ostream* os) { *os << c.name; }

class ModulePathTest : public CryptoLibTest,
                       public ::testing::WithParamInterface<ModulePathCase> {};

TEST_P(ModulePathTest, LoadsOnlyWhatNobodyElseCanHavePlaced) {
  const ModulePathCase& c = GetParam();
  if (c.owner != 0 && geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  installModule();
  const std::string path = root_ + (*c.below_root != 0 ? "/" : "") + c.below_root;
  struct stat was {};
  ASSERT_EQ(stat(path.c_str(), &was), 0) << path;
  if (c.mode >= 0) {
    ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.mode)), 0);
  }
  if (c.owner != 0) {
    ASSERT_EQ(chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
  }

  EXPECT_EQ(moduleWorks(), c.loads);
  HMODULE module = LoadLibraryW(u"C:\\Program Files\\Varnok\\Crypto\\vyrcc64.dll");
  if (c.loads) {
    EXPECT_NE(module, nullptr);
  } else {
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_NE(zph::platform::last_library_error().find(path), std::string::npos)
        << zph::platform::last_library_error();
  }
  if (module != nullptr) FreeLibrary(module);

  ASSERT_EQ(chown(path.c_str(), was.st_uid, was.st_gid), 0);
  ASSERT_EQ(chmod(path.c_str(), was.st_mode & 07777), 0);
  EXPECT_TRUE(moduleWorks()) << "a refused load is tried again";
}

constexpr const char* kFolder = "C/Program Files/Varnok/Crypto";
constexpr const char* kFile = "C/Program Files/Varnok/Crypto/vyrcc64.dll";

INSTANTIATE_TEST_SUITE_P(
    Cases, ModulePathTest,
    ::testing::Values(
        ModulePathCase{"FolderGroupWritable", kFolder, 0775, 0, false},
        ModulePathCase{"FolderOtherWritable", kFolder, 0757, 0, false},
        ModulePathCase{"FolderOfAnotherUser", kFolder, -1, 4242, false},
        ModulePathCase{"FolderHigherUpGroupWritable", "C/Program Files", 0770, 0, false},
        ModulePathCase{"RootGroupWritable", "", 0770, 0, false},
        ModulePathCase{"FileGroupWritable", kFile, 0775, 0, false},
        ModulePathCase{"FileOfAnotherUser", kFile, -1, 4242, false},
        // As in /tmp: only an entry's owner may replace it, and the entry is checked too.
        ModulePathCase{"StickyOpenFolderAbove", "C/Program Files", 01777, 0, true},
        ModulePathCase{"FileReadableByAll", kFile, 0755, 0, true}),
    [](const ::testing::TestParamInfo<ModulePathCase>& info) {
      return std::string(info.param.name);
    });

// A link is followed to what it names, and that is what is checked and loaded.
TEST_F(CryptoLibTest, ALinkedInstallFolderIsCheckedWhereItLeads) {
  installModule();
  const std::string linked = root_ + "/C/Linked";
  ASSERT_EQ(symlink(installPath().c_str(), linked.c_str()), 0);
  CryptoModuleInstaller::write_install_dir(u"C:\\Linked");
  EXPECT_TRUE(moduleWorks());
  Crypto_lib::forget_module_for_testing();
  ASSERT_EQ(chmod(installPath().c_str(), 0777), 0);
  EXPECT_FALSE(moduleWorks()) << "the folder the link leads to is open to all";
  ASSERT_EQ(chmod(installPath().c_str(), 0755), 0);
}

TEST_F(CryptoLibTest, GetKeyValueReadsTextAndDwords) {
  CryptoModuleInstaller::write_install_dir(u"C:\\Some Folder");
  CryptoModuleInstaller::write_fips_mode(0xFFFFFFFFu);
  QL_string out;
  ASSERT_TRUE(Crypto_lib::get_key_value(kModuleKey, u"InstallDir", kRead, out));
  EXPECT_TRUE(out.equals(u"C:\\Some Folder"));
  ASSERT_TRUE(Crypto_lib::get_key_value(kModuleKey, u"FipsMode", kRead, out));
  EXPECT_TRUE(out.equals(u"4294967295"));

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kModuleKey, 0, KEY_WRITE, &key), ERROR_SUCCESS);
  const BYTE binary[] = {1, 0, 0, 0};
  ASSERT_EQ(RegSetValueExW(key, u"FipsMode", 0, REG_BINARY, binary, sizeof(binary)), ERROR_SUCCESS);
  RegCloseKey(key);
  out = u"kept";
  EXPECT_FALSE(Crypto_lib::get_key_value(kModuleKey, u"FipsMode", kRead, out));
  EXPECT_FALSE(Crypto_lib::get_key_value(kModuleKey, u"Missing", kRead, out));
  EXPECT_FALSE(Crypto_lib::get_key_value(u"SOFTWARE\\Nothing", u"InstallDir", kRead, out));
  EXPECT_TRUE(out.equals(u"kept"));
}

TEST_F(CryptoLibTest, GenerateHashIsPbkdf2OverUtf16AndRefusesBadLengths) {
  installModule();
  std::vector<uint8_t> salt(32);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 7 + 1);
  uint8_t key[64] = {};
  int result = -1;
  ASSERT_TRUE(Crypto_lib::generate_hash(u"Pässword", 1000, salt.data(), 32, 48, &result, key));
  EXPECT_EQ(std::vector<uint8_t>(key, key + 48), pbkdf2(u"Pässword", salt, 1000, 48));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(key[48], 0) << "nothing written past the key length";

  // A shorter salt is zero-padded to the module's 32 bytes.
  std::vector<uint8_t> padded(salt.begin(), salt.begin() + 16);
  padded.resize(32, 0);
  ASSERT_TRUE(Crypto_lib::generate_hash(u"pw", 1000, salt.data(), 16, 32, &result, key));
  EXPECT_EQ(std::vector<uint8_t>(key, key + 32), pbkdf2(u"pw", padded, 1000, 32));

  uint8_t salt33[33] = {};
  EXPECT_FALSE(Crypto_lib::generate_hash(u"pw", 1000, salt33, 33, 32, &result, key));
  EXPECT_FALSE(Crypto_lib::generate_hash(u"pw", 1000, salt.data(), 32, 0, &result, key));
  std::vector<uint8_t> big(600);
  EXPECT_FALSE(Crypto_lib::generate_hash(u"pw", 1000, salt.data(), 32, 513, &result, big.data()));
  EXPECT_TRUE(Crypto_lib::generate_hash(u"pw", 1, salt.data(), 32, 512, &result, big.data()));
}

class CipherTest : public CryptoLibTest {
 protected:
  void SetUp() override {
    CryptoLibTest::SetUp();
    installModule();
    for (size_t i = 0; i < sizeof(key_); ++i) key_[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t i = 0; i < plain_.size(); ++i) plain_[i] = static_cast<uint8_t>(i);
  }
  std::vector<uint8_t> encrypt(const uint8_t* key, size_t keyLength, const uint8_t* iv,
                               size_t ivLength) {
    std::vector<uint8_t> data = plain_;
    EXPECT_TRUE(
        Crypto_lib::lib_encrypt_buffer(key, keyLength, iv, ivLength, data.data(), data.size()));
    return data;
  }
  uint8_t key_[64];
  std::vector<uint8_t> plain_ = std::vector<uint8_t>(45);
};

TEST_F(CipherTest, RoundTripInPlaceWithASixteenByteIv) {
  // Exactly 16 heap bytes: the sanitizer build catches any read past them.
  auto iv = std::make_unique<uint8_t[]>(16);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0x30 + i);
  std::vector<uint8_t> data = encrypt(key_, 32, iv.get(), 16);
  EXPECT_EQ(data.size(), plain_.size());
  EXPECT_NE(data, plain_);
  ASSERT_TRUE(Crypto_lib::lib_decrypt_buffer(key_, 32, iv.get(), 16, data.data(), data.size()));
  EXPECT_EQ(data, plain_);
}

TEST_F(CipherTest, IvIsZeroPaddedOrCutToThirtyTwoBytes) {
  uint8_t iv16[16];
  uint8_t iv32[32] = {};
  uint8_t iv40[40];
  for (int i = 0; i < 40; ++i) iv40[i] = static_cast<uint8_t>(0x50 + i);
  std::memcpy(iv16, iv40, 16);
  std::memcpy(iv32, iv40, 16);
  EXPECT_EQ(encrypt(key_, 32, iv16, 16), encrypt(key_, 32, iv32, 32));
  auto short_iv = std::make_unique<uint8_t[]>(3);
  short_iv[0] = 1;
  short_iv[1] = 2;
  short_iv[2] = 3;
  uint8_t padded[32] = {1, 2, 3};
  EXPECT_EQ(encrypt(key_, 32, short_iv.get(), 3), encrypt(key_, 32, padded, 32));
  EXPECT_EQ(encrypt(key_, 32, iv40, 40), encrypt(key_, 32, iv40, 32));
}

TEST_F(CipherTest, KeysUnderThirtyTwoBytesAreRefusedLongerOnesCut) {
  std::vector<uint8_t> data = plain_;
  uint8_t iv[16] = {};
  EXPECT_FALSE(Crypto_lib::lib_encrypt_buffer(key_, 31, iv, 16, data.data(), data.size()));
  EXPECT_FALSE(Crypto_lib::lib_decrypt_buffer(key_, 16, iv, 16, data.data(), data.size()));
  EXPECT_FALSE(Crypto_lib::lib_encrypt_buffer(nullptr, 32, iv, 16, data.data(), data.size()));
  EXPECT_EQ(data, plain_);
  EXPECT_EQ(encrypt(key_, 64, iv, 16), encrypt(key_, 32, iv, 16));
}

TEST_F(CryptoLibTest, DigestAndRsaThroughTheModule) {
  installModule();
  SecureBuffer digest;
  ASSERT_TRUE(Crypto_lib::message_digest_sha256("abc", 3, digest));
  uint8_t expected[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>("abc"), 3, expected);
  EXPECT_TRUE(digest.equals(expected, sizeof(expected)));

  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  ASSERT_NE(pkey, nullptr);
  unsigned char* der = nullptr;
  int n = i2d_PublicKey(pkey, &der);
  SecureBuffer publicKey(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  der = nullptr;
  n = i2d_PrivateKey(pkey, &der);
  SecureBuffer privateKey(der, static_cast<size_t>(n));
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  EVP_PKEY_free(pkey);

  unsigned blockSize = 0;
  int largest = 0;
  ASSERT_TRUE(Crypto_lib::get_pubkey_alg_info(
      publicKey.data(), static_cast<unsigned>(publicKey.size()), &blockSize, &largest));
  EXPECT_EQ(blockSize, 256u);
  EXPECT_EQ(largest, 245);

  SecureBuffer secret(u"thirty-two bytes of key material");
  SecureBuffer encrypted;
  ASSERT_TRUE(Crypto_lib::asym_encrypt(publicKey, secret, encrypted));
  EXPECT_EQ(encrypted.size(), 256u);
  SecureBuffer decrypted;
  decrypted.resize(secret.size(), false);
  ASSERT_TRUE(Crypto_lib::asym_decrypt(privateKey, encrypted, decrypted));
  EXPECT_EQ(decrypted, secret);

  SecureBuffer block;
  ASSERT_TRUE(Crypto_lib::rsa_encrypt(publicKey.data(), static_cast<unsigned>(publicKey.size()),
                                      "abc", 3, block));
  SecureBuffer opened;
  opened.resize(3, false);
  ASSERT_TRUE(Crypto_lib::asym_decrypt(privateKey, block, opened));
  EXPECT_TRUE(opened.equals("abc", 3));
}

using FakeModuleTest = CryptoLibTest;

int liveStrays() {
  HMODULE module = LoadLibraryW(u"C:\\Program Files\\Varnok\\Crypto\\vyrcc64.dll");
  if (module == nullptr) return -1;
  auto count = reinterpret_cast<int (*)()>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "fake_crypto_live_strays")));
  int live = count != nullptr ? count() : -1;
  FreeLibrary(module);
  return live;
}

TEST_F(FakeModuleTest, WrongInterfaceIsReleasedAndFails) {
  installFakeModule();
  ASSERT_TRUE(moduleWorks());
  setenv("ZPH_FAKE_CRYPTO_MODE", "wrong_type", 1);
  uint8_t key[32];
  int result = 0;
  uint8_t salt[32] = {};
  SecureBuffer digest;
  EXPECT_FALSE(moduleWorks());
  EXPECT_FALSE(Crypto_lib::message_digest_sha256("abc", 3, digest));
  EXPECT_FALSE(Crypto_lib::generate_hash(u"pw", 10, salt, 32, 32, &result, key));
  std::vector<uint8_t> data(32);
  EXPECT_FALSE(Crypto_lib::lib_encrypt_buffer(key, 32, salt, 16, data.data(), data.size()));
  EXPECT_EQ(liveStrays(), 0) << "every wrong object is released";
  unsetenv("ZPH_FAKE_CRYPTO_MODE");
  EXPECT_TRUE(moduleWorks());
}

TEST_F(FakeModuleTest, NullFactoryFailsAndIsRetried) {
  installFakeModule();
  setenv("ZPH_FAKE_CRYPTO_MODE", "null_factory", 1);
  EXPECT_FALSE(moduleWorks());
  EXPECT_FALSE(Crypto_lib::init_crypto_lib());
  unsetenv("ZPH_FAKE_CRYPTO_MODE");
  EXPECT_TRUE(moduleWorks());
}

TEST_F(FakeModuleTest, CipherTableFaultsFail) {
  installFakeModule();
  uint8_t key[32] = {};
  uint8_t iv[16] = {};
  for (const char* mode : {"no_algorithm", "no_crypt_ex", "cipher_fails"}) {
    SCOPED_TRACE(mode);
    setenv("ZPH_FAKE_CRYPTO_MODE", mode, 1);
    std::vector<uint8_t> data(32, 0x11);
    EXPECT_FALSE(Crypto_lib::lib_encrypt_buffer(key, 32, iv, 16, data.data(), data.size()));
    EXPECT_FALSE(Crypto_lib::trvm_crypt(true, key, 32, iv, 32, data.data(), data.size()));
  }
  unsetenv("ZPH_FAKE_CRYPTO_MODE");
  std::vector<uint8_t> data(32, 0x11);
  EXPECT_TRUE(Crypto_lib::lib_encrypt_buffer(key, 32, iv, 16, data.data(), data.size()));
}

TEST_F(CryptoLibTest, TrvmCryptWithoutALoadedModuleFails) {
  installModule();
  uint8_t key[32] = {};
  uint8_t iv[32] = {};
  std::vector<uint8_t> data(32);
  EXPECT_FALSE(Crypto_lib::trvm_crypt(false, key, 32, iv, 32, data.data(), data.size()))
      << "trvm_crypt does not load the module itself";
  ASSERT_TRUE(Crypto_lib::init_crypto_lib());
  EXPECT_TRUE(Crypto_lib::trvm_crypt(false, key, 32, iv, 32, data.data(), data.size()));
}

}  // namespace
