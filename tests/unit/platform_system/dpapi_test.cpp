#include "platform/dpapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings.h"
#include "unit/platform_system/fresh_root.h"

namespace {

constexpr char kUserA[] = "S-1-5-21-1-2-3-1001";
constexpr char kUserB[] = "S-1-5-21-1-2-3-1002";

DATA_BLOB blob_of(std::string& bytes) {
  return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
}

// Takes a LocalAlloc'd output.
std::string take(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  out = {0, nullptr};
  return bytes;
}

struct Opened {
  BOOL ok = FALSE;
  DWORD error = 0;
  std::string data;
};

bool protect(const std::string& plain, std::string* entropy, std::string& blob) {
  std::string in = plain;
  DATA_BLOB input = blob_of(in);
  DATA_BLOB extra{};
  if (entropy != nullptr) extra = blob_of(*entropy);
  DATA_BLOB out{};
  if (!CryptProtectData(&input, nullptr, entropy == nullptr ? nullptr : &extra, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out))
    return false;
  blob = take(out);
  return true;
}

Opened unprotect(std::string blob, std::string* entropy) {
  DATA_BLOB input = blob_of(blob);
  DATA_BLOB extra{};
  if (entropy != nullptr) extra = blob_of(*entropy);
  DATA_BLOB out{};
  LPWSTR description = reinterpret_cast<LPWSTR>(&input);
  Opened opened;
  SetLastError(0);
  opened.ok = CryptUnprotectData(&input, &description, entropy == nullptr ? nullptr : &extra,
                                 nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  opened.error = GetLastError();
  EXPECT_EQ(description, nullptr);
  if (opened.ok) opened.data = take(out);
  return opened;
}

class DataProtection : public FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    zph::platform::set_setting("identity_sid", kUserA);
  }
  void TearDown() override {
    zph::platform::clear_setting("identity_sid");
    FreshRoot::TearDown();
  }
  std::string key_file(const char* sid) { return root_ + "/dpapi/" + sid + ".key"; }
};

TEST_F(DataProtection, OpensWhatItProtectedForTheSameIdentityAndEntropy) {
  std::string entropy("d\0i\0r\0", 6);
  std::string blob;
  const std::string secret("private key \0 bytes", 19);
  ASSERT_TRUE(protect(secret, &entropy, blob));
  EXPECT_EQ(blob.find("private key"), std::string::npos);
  const Opened opened = unprotect(blob, &entropy);
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(opened.data, secret);

  // Empty data and no entropy are both allowed.
  ASSERT_TRUE(protect("", nullptr, blob));
  const Opened empty = unprotect(blob, nullptr);
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.data, "");
}

TEST_F(DataProtection, TwoBlobsOfOneSecretDiffer) {
  std::string first, second;
  ASSERT_TRUE(protect("same", nullptr, first));
  ASSERT_TRUE(protect("same", nullptr, second));
  EXPECT_NE(first, second);
}

TEST_F(DataProtection, AnotherEntropyDoesNotOpen) {
  struct Case {
    const char* name;
    bool protectWith;
    std::string protectEntropy;
    bool openWith;
    std::string openEntropy;
  };
  const std::string id("a\0b\0", 4);
  const Case cases[] = {
      {"other bytes", true, id, true, std::string("a\0c\0", 4)},
      {"a prefix", true, id, true, std::string("a\0", 2)},
      {"longer", true, id, true, id + std::string("\0", 1)},
      {"none given", true, id, false, ""},
      {"given but none bound", false, "", true, id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string protectEntropy = c.protectEntropy, openEntropy = c.openEntropy;
    std::string blob;
    ASSERT_TRUE(protect("secret", c.protectWith ? &protectEntropy : nullptr, blob));
    const Opened opened = unprotect(blob, c.openWith ? &openEntropy : nullptr);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, static_cast<DWORD>(ERROR_INVALID_DATA));
  }
}

TEST_F(DataProtection, AnotherIdentityDoesNotOpen) {
  std::string entropy = "id";
  std::string blob;
  ASSERT_TRUE(protect("secret", &entropy, blob));

  // B without a key of its own, then with one.
  zph::platform::set_setting("identity_sid", kUserB);
  Opened opened = unprotect(blob, &entropy);
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.error, NTE_BAD_KEY_STATE);
  std::string own;
  ASSERT_TRUE(protect("b's", &entropy, own));
  opened = unprotect(blob, &entropy);
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.error, NTE_BAD_KEY_STATE);
  // B's key copied over A's (a stolen key file) still does not open A's blob: the identity
  // is bound in as well.
  zph::platform::set_setting("identity_sid", kUserA);
  std::filesystem::copy_file(key_file(kUserB), key_file(kUserA),
                             std::filesystem::copy_options::overwrite_existing);
  zph::platform::set_setting("identity_sid", kUserB);
  EXPECT_TRUE(unprotect(own, &entropy).ok);
  zph::platform::set_setting("identity_sid", kUserA);
  opened = unprotect(own, &entropy);
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.error, static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST_F(DataProtection, AChangedOrShortenedBlobDoesNotOpen) {
  std::string blob;
  ASSERT_TRUE(protect("secret data", nullptr, blob));
  for (size_t i = 0; i < blob.size(); ++i) {
    SCOPED_TRACE(i);
    std::string changed = blob;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    const Opened opened = unprotect(changed, nullptr);
    EXPECT_FALSE(opened.ok);
    // The key id is bytes 4 to 19.
    const DWORD expected = (i >= 4 && i < 20) ? NTE_BAD_KEY_STATE : ERROR_INVALID_DATA;
    EXPECT_EQ(opened.error, expected);
  }
  for (size_t size : {size_t{0}, size_t{3}, size_t{31}, blob.size() - 1}) {
    SCOPED_TRACE(size);
    const Opened opened = unprotect(blob.substr(0, size), nullptr);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, static_cast<DWORD>(ERROR_INVALID_DATA));
  }
}

TEST_F(DataProtection, TheMasterKeyIsOwnerOnlyAndKeptAcrossCalls) {
  std::string first;
  ASSERT_TRUE(protect("one", nullptr, first));
  struct stat file {};
  ASSERT_EQ(stat(key_file(kUserA).c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(file.st_size, 32);
  struct stat folder {};
  ASSERT_EQ(stat((root_ + "/dpapi").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  std::string second;
  ASSERT_TRUE(protect("two", nullptr, second));
  EXPECT_TRUE(unprotect(first, nullptr).ok);
  // Nothing but the key is left in the folder.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "/dpapi")) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// An unreadable key store is an outage: told apart from a blob that does not open, and the
// store is left as it was.
TEST_F(DataProtection, AnUnreadableKeyStoreIsToldApartAndKept) {
  std::string blob;
  ASSERT_TRUE(protect("secret", nullptr, blob));
  struct Case {
    const char* name;
    void (*damage)(const std::string& path);
  };
  const Case cases[] = {
      {"short key file",
       [](const std::string& path) { std::ofstream(path, std::ios::trunc) << "short"; }},
      {"long key file",
       [](const std::string& path) {
         std::ofstream(path, std::ios::trunc) << std::string(33, 'k');
       }},
      {"a folder in its place",
       [](const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(key_file(kUserA));
    c.damage(key_file(kUserA));
    const Opened opened = unprotect(blob, nullptr);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, NTE_BAD_KEYSET);
    std::string again;
    SetLastError(0);
    EXPECT_FALSE(protect("new", nullptr, again));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  }
  // The short file was not replaced by a new key.
  std::filesystem::remove_all(key_file(kUserA));
  std::ofstream(key_file(kUserA)) << "short";
  std::string again;
  EXPECT_FALSE(protect("new", nullptr, again));
  EXPECT_EQ(std::filesystem::file_size(key_file(kUserA)), 5u);
}

TEST_F(DataProtection, RefusesWhatItDoesNotSupport) {
  std::string data = "x";
  DATA_BLOB in = blob_of(data);
  DATA_BLOB out{};
  SetLastError(0);
  EXPECT_FALSE(CryptProtectData(&in, u"description", nullptr, nullptr, nullptr,
                                CRYPTPROTECT_UI_FORBIDDEN, &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0x4, &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DATA_BLOB broken{4, nullptr};
  EXPECT_FALSE(CryptUnprotectData(&broken, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Flags 0 is fine: there is never a prompt to forbid.
  ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_TRUE(CryptUnprotectData(&out, nullptr, nullptr, nullptr, nullptr, 0, &in));
  LocalFree(out.pbData);
  LocalFree(in.pbData);
}

// Processes of one identity that protect at once share one key: each one's blob opens in
// every other.
TEST_F(DataProtection, ConcurrentFirstUsesMakeOneKey) {
  constexpr int kChildren = 8;
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(release[1]);
      char go = 0;
      if (read(release[0], &go, 1) != 0) _exit(3);
      std::string blob;
      if (!protect("child " + std::to_string(i), nullptr, blob)) _exit(1);
      std::ofstream(root_ + "/blob" + std::to_string(i), std::ios::binary) << blob;
      _exit(0);
    }
    children.push_back(child);
  }
  close(release[0]);
  close(release[1]);  // every child starts now
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kChildren; ++i) {
    SCOPED_TRACE(i);
    std::ifstream in(root_ + "/blob" + std::to_string(i), std::ios::binary);
    const std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Opened opened = unprotect(blob, nullptr);
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.data, "child " + std::to_string(i));
  }
}

}  // namespace
