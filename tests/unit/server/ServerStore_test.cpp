#include "server/ServerStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ServerTestSupport.h"

namespace zph::servertest {
namespace {

using server::SecretBytes;
using server::ServerStore;

class ServerStoreTest : public ::testing::Test {
 protected:
  TempRoot root_;
  ServerStore store_;
};

TEST_F(ServerStoreTest, RecordsComeBackFieldForField) {
  auto user = make_user(u"{id-1}", u"alice", 100);
  user.set_displayname(u16(u"O'Brien \u00e9"));
  store_.put_user(user);
  store_.put_password(make_password(u"{id-1}", 11, 101));
  store_.put_smartcard(make_smartcard(u"{id-1}", 12, 5, 102));
  store_.put_certificate(make_certificate(5, 103));
  store_.put_key_assignment(make_assignment(u"{id-1}", 21, u"{KEY-A}"));
  store_.put_key_assignment(make_assignment(u"{id-1}", 20, u"{KEY-B}"));

  EXPECT_EQ(store_.user(u16(u"{id-1}"))->SerializeAsString(), user.SerializeAsString());
  EXPECT_EQ(store_.password(u16(u"{id-1}"))->SerializeAsString(),
            make_password(u"{id-1}", 11, 101).SerializeAsString());
  EXPECT_EQ(store_.smartcard(u16(u"{id-1}"))->SerializeAsString(),
            make_smartcard(u"{id-1}", 12, 5, 102).SerializeAsString());
  EXPECT_EQ(store_.user_certificate(u16(u"{id-1}"))->SerializeAsString(),
            make_certificate(5, 103).SerializeAsString());
  const auto assignments = store_.key_assignments(u16(u"{id-1}"));
  ASSERT_EQ(assignments.size(), 2u);
  EXPECT_EQ(assignments[0].autoid(), 20);
  EXPECT_EQ(assignments[1].keyguid(), u16(u"{KEY-A}"));
}

TEST_F(ServerStoreTest, AbsentOptionalFieldsStayAbsentAndEmptyOnesStayPresent) {
  auto user = make_user(u"{id-1}", u"alice", 100);
  user.clear_version();
  user.clear_crc();
  user.set_mail("");
  store_.put_user(user);
  auto token = make_password(u"{id-1}", 11, 101);
  token.clear_wrappedkeys();
  store_.put_password(token);

  const auto back = store_.user(u16(u"{id-1}"));
  EXPECT_FALSE(back->has_version());
  EXPECT_FALSE(back->has_crc());
  EXPECT_TRUE(back->has_mail());
  EXPECT_FALSE(store_.password(u16(u"{id-1}"))->has_wrappedkeys());
}

TEST_F(ServerStoreTest, UpdatingAUserKeepsItsTokens) {
  store_.put_user(make_user(u"{id-1}", u"alice", 100));
  store_.put_password(make_password(u"{id-1}", 11, 101));
  store_.put_user(make_user(u"{id-1}", u"alice2", 200));
  EXPECT_EQ(store_.user(u16(u"{id-1}"))->samaccountname(), u16(u"alice2"));
  EXPECT_TRUE(store_.password(u16(u"{id-1}")).has_value());
}

TEST_F(ServerStoreTest, DeletingAUserDeletesItsTokensAndAssignments) {
  store_.put_user(make_user(u"{id-1}", u"alice", 100));
  store_.put_password(make_password(u"{id-1}", 11, 101));
  store_.put_os_token(make_os_token(u"{id-1}", 13, 104), SecretBytes("k", 1));
  store_.put_key_assignment(make_assignment(u"{id-1}", 21, u"{KEY-A}"));
  EXPECT_TRUE(store_.delete_user(u16(u"{id-1}")));
  EXPECT_FALSE(store_.delete_user(u16(u"{id-1}")));
  EXPECT_FALSE(store_.password(u16(u"{id-1}")));
  EXPECT_FALSE(store_.os_token(u16(u"{id-1}")));
  EXPECT_TRUE(store_.key_assignments(u16(u"{id-1}")).empty());
}

TEST_F(ServerStoreTest, TheDirectoryPasswordIsKeptAsAHashAndGoesWithTheUser) {
  store_.put_user(make_user(u"{id-1}", u"alice", 100));
  const std::string password = u16(u"Dir#Pass1");
  store_.put_directory_password(u16(u"{id-1}"), SecretBytes(password.data(), password.size()));
  EXPECT_TRUE(store_.check_directory_password(u16(u"{id-1}"),
                                              SecretBytes(password.data(), password.size())));
  const std::string other = u16(u"Dir#Pass2");
  EXPECT_FALSE(
      store_.check_directory_password(u16(u"{id-1}"), SecretBytes(other.data(), other.size())));
  std::ifstream file(ServerStore::default_path(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find(password), std::string::npos);
  EXPECT_TRUE(store_.delete_user(u16(u"{id-1}")));
  EXPECT_FALSE(store_.has_directory_password(u16(u"{id-1}")));
}

TEST_F(ServerStoreTest, TheServersKeyPairIsMadeOnceAndItsPrivateHalfKeptSealed) {
  const std::string first = store_.server_public_key();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(store_.server_public_key(), first);
  ServerStore again;
  EXPECT_EQ(again.server_public_key(), first);
  const auto private_key = again.server_private_key();
  ASSERT_TRUE(private_key);
  std::ifstream file(ServerStore::default_path(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(private_key->data()),
                                   private_key->size())),
            std::string::npos);
}

TEST_F(ServerStoreTest, TokensOfUnknownUsersAreRefused) {
  EXPECT_THROW(store_.put_password(make_password(u"{nobody}", 11, 101)), server::StoreError);
}

TEST_F(ServerStoreTest, ATokenIdOfAnotherUserIsRefusedAndNothingIsLost) {
  store_.put_user(make_user(u"{id-1}", u"alice", 100));
  store_.put_user(make_user(u"{id-2}", u"bob", 100));
  store_.put_password(make_password(u"{id-1}", 11, 101));
  store_.put_password(make_password(u"{id-2}", 12, 101));
  EXPECT_THROW(store_.put_password(make_password(u"{id-2}", 11, 300)), server::StoreError);
  EXPECT_EQ(store_.password(u16(u"{id-1}"))->autoid(), 11);
  EXPECT_EQ(store_.password(u16(u"{id-2}"))->autoid(), 12);  // rolled back, not deleted
}

TEST_F(ServerStoreTest, SearchHintLookupsIgnoreEmptyNames) {
  auto nameless = make_user(u"{id-1}", u"", 100);
  nameless.set_userdn("");
  nameless.set_mail("");
  store_.put_user(nameless);
  store_.put_user(make_user(u"{id-2}", u"bob", 100));
  EXPECT_FALSE(store_.find_by_dn(""));
  EXPECT_FALSE(store_.find_by_mail(""));
  EXPECT_FALSE(store_.find_by_logon(u16(u"DOM"), ""));
  EXPECT_EQ(*store_.find_by_logon(u16(u"DOM"), u16(u"bob")), u16(u"{id-2}"));
  EXPECT_EQ(*store_.find_by_dn(u16(u"CN=bob,DC=dom")), u16(u"{id-2}"));
  EXPECT_EQ(*store_.find_by_mail(u16(u"bob@dom.example")), u16(u"{id-2}"));
}

TEST_F(ServerStoreTest, IdsAreNeverReused) {
  store_.put_user(make_user(u"{id-1}", u"alice", 100));
  store_.put_password(make_password(u"{id-1}", 40, 101));
  EXPECT_EQ(store_.next_id("password"), 41);
  store_.delete_password(u16(u"{id-1}"));
  EXPECT_EQ(store_.next_id("password"), 42);
  EXPECT_EQ(store_.next_id("certificate"), 1);
  EXPECT_THROW(store_.next_id("users; DROP TABLE users"), server::StoreError);
}

TEST_F(ServerStoreTest, OsKeyIsSealedAndBoundToItsUser) {
  store_.put_user(make_user(u"{id-1}", u"alice", 100));
  const std::string plain = "0123456789abcdef0123456789ABCDEF";
  store_.put_os_token(make_os_token(u"{id-1}", 13, 104), SecretBytes(plain.data(), plain.size()));
  EXPECT_TRUE(store_.os_key(u16(u"{id-1}"))->equals(SecretBytes(plain.data(), plain.size())));

  std::ifstream db(ServerStore::default_path(), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file.find(plain), std::string::npos);
}

// The store holds every user's records: only its owner may read it or write beside it.
TEST_F(ServerStoreTest, TheStoreAndItsFolderAreOwnerOnly) {
  store_.put_user(make_user(u"{id-1}", u"alice", 100));
  const std::string path = ServerStore::default_path();
  struct stat file {};
  struct stat folder {};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(::stat(path.substr(0, path.find_last_of('/')).c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

// The process's umask, read without changing it.
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return static_cast<mode_t>(-1);
}

// Wraps SQLite's default file layer and notes the umask whenever a database file is opened:
// what any other thread creating a file at that moment would be given.
class UmaskAtOpen {
 public:
  UmaskAtOpen() : real_(sqlite3_vfs_find(nullptr)), spy_(*real_) {
    spy_.zName = "umask-at-open";
    spy_.pAppData = this;
    spy_.xOpen = &UmaskAtOpen::open;
    sqlite3_vfs_register(&spy_, 1);
  }
  ~UmaskAtOpen() {
    sqlite3_vfs_unregister(&spy_);
    sqlite3_vfs_register(real_, 1);
  }
  UmaskAtOpen(const UmaskAtOpen&) = delete;
  UmaskAtOpen& operator=(const UmaskAtOpen&) = delete;

  std::vector<mode_t> seen;

 private:
  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* outFlags) {
    auto* self = static_cast<UmaskAtOpen*>(vfs->pAppData);
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) self->seen.push_back(currentUmask());
    return self->real_->xOpen(self->real_, name, file, flags, outFlags);
  }

  sqlite3_vfs* real_;
  sqlite3_vfs spy_;
};

// The umask belongs to the whole process: setting it around the store's creation gave every
// file another thread created meanwhile the store's owner-only mask. The store is owner-only
// whatever the umask, without touching it.
TEST(ServerStoreCreation, OwnerOnlyWithoutTouchingTheUmask) {
  for (const mode_t mask : {00, 022, 0277}) {
    SCOPED_TRACE(mask);
    TempRoot root;
    const std::string path = root.path() + "/store.db";
    const mode_t callers = ::umask(mask);
    std::vector<mode_t> seen;
    {
      UmaskAtOpen spy;
      ServerStore store(path);
      store.put_user(make_user(u"{id-1}", u"alice", 100));
      seen = spy.seen;
    }
    ::umask(callers);
    EXPECT_EQ(seen, std::vector<mode_t>{mask});
    struct stat file {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
  }
}

TEST_F(ServerStoreTest, AnotherProcessSeesTheSameRecords) {
  store_.put_user(make_user(u"{id-1}", u"alice", 100));
  ServerStore other;
  EXPECT_TRUE(other.user(u16(u"{id-1}")).has_value());
}

TEST_F(ServerStoreTest, AFailedTransactionLeavesNothing) {
  EXPECT_THROW(store_.in_transaction([&] {
    store_.put_user(make_user(u"{id-1}", u"alice", 100));
    throw std::runtime_error("abort");
  }),
               std::runtime_error);
  EXPECT_FALSE(store_.user(u16(u"{id-1}")));
}

}  // namespace
}  // namespace zph::servertest
