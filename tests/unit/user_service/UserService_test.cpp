// The user service's local operations on a real database file.
#include "user/UserService.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/Exceptions.h"
#include "proto/InitializeToken.pb.h"
#include "unit/user_service/UserServiceTestSupport.h"
#include "user/SyncMode.h"
#include "user/User.h"

using namespace vyr::zph::user;
using usersvc::kAlice;
using usersvc::kBob;

namespace {

std::shared_ptr<User> makeUser(const std::u16string& id, const std::u16string& domain,
                               const std::u16string& account, const std::u16string& dn,
                               const std::u16string& mail) {
  auto user = std::make_shared<User>();
  user->DirectoryId = id;
  user->UserInternalNetBiosServerID = domain;
  user->SamAccountName = account;
  user->UserDN = dn;
  user->Mail = mail;
  user->DisplayName = account;
  user->setVersion(u"4.4");
  return user;
}

class Service : public usersvc::ServiceDb {
 protected:
  void SetUp() override {
    ServiceDb::SetUp();
    service->storeUser(makeUser(kAlice, u"CORP", u"alice", u"CN=Alice,DC=corp", u"alice@corp"),
                       false);
    service->storeUser(makeUser(kBob, u"CORP", u"bob", u"CN=Bob,DC=corp", u"bob@corp"), false);
  }
  void insertOsRow(int autoId, const std::u16string& user) {
    db->exec(
        "INSERT INTO ZPHOSToken (AutoID, DirectoryId, Data, WrappedKeys, KivComm, TStamp) VALUES "
        "(" +
        std::to_string(autoId) + ", '" + b64(user) + "', 'old', '', 'oldkiv', 1);");
  }
};

TEST(UserServiceConstruction, NullContextIsRefused) {
  try {
    UserService service(nullptr);
    FAIL() << "constructed";
  } catch (const vyr::zph::base::InvalidParameter& e) {
    EXPECT_STREQ(e.what(), "Unable to make context!");
    EXPECT_EQ(e.getErrorCode(), 9002u);
  }
}

TEST_F(Service, WithoutACoreServiceTheStoreIsOpenedAsItIs) {
  // No core service answers here: that counts as "not changed", so nothing is rebuilt.
  UserService second(context);
  bool reached = true;
  EXPECT_EQ(second.loadUser(u"CORP\\alice", 1, Sync_None, &reached)->DirectoryId, kAlice);
  EXPECT_FALSE(reached);
}

TEST_F(Service, LoadsByEveryHintTypeLocally) {
  struct Case {
    std::u16string hint;
    int type;
  } cases[] = {{u"corp\\ALICE", 1}, {u"cn=alice,dc=CORP", 2}, {kAlice, 3}, {u"ALICE@corp", 4}};
  for (const auto& c : cases) {
    bool reached = true;
    auto user = service->loadUser(c.hint, c.type, Sync_None, &reached);
    EXPECT_EQ(user->DirectoryId, kAlice) << c.type;
    EXPECT_FALSE(reached);
  }
  EXPECT_EQ(service->loadUser(kBob, 3, Sync_None, nullptr)->SamAccountName, u"bob");
}

TEST_F(Service, AMissingUserRaisesNoSuchUser) {
  for (const auto& [hint, type] : {std::pair<std::u16string, int>{u"CORP\\carol", 1},
                                   {u"alice", 1},
                                   {u"CN=x' OR '1'='1", 2},
                                   {kAlice, 7}}) {
    try {
      service->loadUser(hint, type, Sync_None, nullptr);
      ADD_FAILURE() << "loaded for type " << type;
    } catch (const NoSuchUser& e) {
      EXPECT_EQ(e.getErrorCode(), 9800u);
    }
  }
}

TEST_F(Service, StoreUserRefusesNullAndWritesTheRow) {
  try {
    service->storeUser(nullptr, true);
    FAIL() << "stored";
  } catch (const vyr::zph::base::InvalidParameter& e) {
    EXPECT_STREQ(e.what(), "NULL passed to storeUser!");
  }
  auto carol = makeUser(u"carol-id", u"CORP", u"carol", u"CN=Carol", u"");
  service->storeUser(carol, true);
  EXPECT_EQ(service->loadUser(u"CORP\\carol", 1, Sync_None, nullptr)->DirectoryId, u"carol-id");
}

TEST_F(Service, LastLogonOnAnEmptyTableRaisesNoSuchRecordFound) {
  try {
    service->getLastUserLogon();
    FAIL() << "answered";
  } catch (const NoSuchRecordFound& e) {
    EXPECT_STREQ(e.what(), "No logged user record found");
    EXPECT_EQ(e.getErrorCode(), 9803u);
  }
}

TEST_F(Service, LastLogonCountsAndTheGreatestStampWins) {
  const int64_t start = clock->unix_time_ms();
  service->setLastUserLogon(kAlice);
  clock->advance(1000);
  service->setLastUserLogon(kBob);
  clock->advance(1000);
  service->setLastUserLogon(kAlice);
  EXPECT_EQ(count("ZPHLoggedUsers"), 2);

  LoggedUserRecord last = service->getLastUserLogon();
  EXPECT_EQ(last.DirectoryId, kAlice);
  EXPECT_EQ(last.TStamp, start + 2000);
  EXPECT_EQ(last.Count, 2);

  clock->advance(1000);
  service->setLastUserLogon(kBob);
  last = service->getLastUserLogon();
  EXPECT_EQ(last.DirectoryId, kBob);
  EXPECT_EQ(last.Count, 2);
}

TEST_F(Service, HintToDirectoryIdAndItsSearchHints) {
  proto::ZPHUserTimestamps hints;
  EXPECT_EQ(service->hint_to_directoryId(u"CORP\\alice", 1, &hints), usersvc::u16(kAlice));
  EXPECT_EQ(hints.searchhints().logonname(), "CORP\\alice");
  EXPECT_FALSE(hints.searchhints().has_userdn());

  // No backslash: no identifier, but the hint still goes to the server.
  proto::ZPHUserTimestamps bare;
  EXPECT_EQ(service->hint_to_directoryId(u"älice", 1, &bare), "");
  EXPECT_EQ(bare.searchhints().logonname(), "\xC3\xA4lice");

  proto::ZPHUserTimestamps byDn;
  EXPECT_EQ(service->hint_to_directoryId(u"CN=Bob,DC=corp", 2, &byDn), usersvc::u16(kBob));
  EXPECT_EQ(byDn.searchhints().logonname(), "");
  EXPECT_EQ(byDn.searchhints().userdn(), "CN=Bob,DC=corp");

  proto::ZPHUserTimestamps byMail;
  EXPECT_EQ(service->hint_to_directoryId(u"bob@corp", 4, &byMail), usersvc::u16(kBob));
  EXPECT_EQ(byMail.searchhints().mail(), "bob@corp");

  proto::ZPHUserTimestamps byId;
  EXPECT_EQ(service->hint_to_directoryId(u"not stored", 3, &byId), usersvc::u16(u"not stored"));
  EXPECT_FALSE(byId.has_searchhints());

  EXPECT_EQ(service->hint_to_directoryId(u"CORP\\alice", 0, nullptr), "");
}

TEST_F(Service, AnAmbiguousDistinguishedNameGivesNoIdentifier) {
  service->storeUser(makeUser(u"other-id", u"EAST", u"al", u"CN=Alice,DC=corp", u""), false);
  EXPECT_EQ(service->hint_to_directoryId(u"CN=Alice,DC=corp", 2, nullptr), "");
  EXPECT_EQ(service->hint_to_directoryId(u"CORP\\alice", 1, nullptr), usersvc::u16(kAlice));
}

TEST_F(Service, DirectoryIdQueryFillsEveryPlaceholderOnce) {
  // A distinguished name holding another placeholder's text is searched as it stands.
  service->storeUser(makeUser(u"odd-id", u"ODD", u"o'hara", u"CN=<<SAM>>,O=x'y", u""), false);
  EXPECT_EQ(execDirectoryIdQuery(u"CN=<<SAM>>,O=x'y", u" ", u" ", u" ", db), b64(u"odd-id"));
  EXPECT_EQ(execDirectoryIdQuery(u" ", u"odd", u"O'HARA", u" ", db), b64(u"odd-id"));
  EXPECT_EQ(execDirectoryIdQuery(u"x' OR '1'='1", u" ", u" ", u" ", db), "");
  try {
    execDirectoryIdQuery(u" ", u" ", u" ", u" ", nullptr);
    FAIL() << "ran";
  } catch (const vyr::zph::base::InvalidParameter& e) {
    EXPECT_STREQ(e.what(), "NULL passed to execDirectoryIdQuery!");
  }
}

TEST_F(Service, TimeStampQueryWantsExactlyOneRow) {
  db->exec(
      "INSERT INTO ZPHPasswordToken (AutoID, Data, DirectoryId, WrappedKeys, TStamp) VALUES "
      "(1, '', '" +
      b64(kAlice) + "', '', 111), (2, '', '" + b64(kBob) +
      "', '', 222), "
      "(3, '', '" +
      b64(kBob) + "', '', 333);");
  const std::string sql =
      "SELECT TStamp FROM [ZPHPasswordToken] WHERE [DirectoryId] = '<<DIRECTORY_ID>>'";
  EXPECT_EQ(execTimeStampQuery(sql, usersvc::u16(kAlice), db), 111);
  for (const auto& id : {kBob, std::u16string(u"nobody")}) {
    try {
      execTimeStampQuery(sql, usersvc::u16(id), db);
      ADD_FAILURE() << "answered";
    } catch (const vyr::zph::db::ExecDatabaseFailed& e) {
      EXPECT_STREQ(e.what(), "One record expected");
      EXPECT_EQ(e.getErrorCode(), 9902u);
    }
  }
}

TEST_F(Service, OsTokenDataNeedsARowOfTheUser) {
  EXPECT_FALSE(service->add_user_key_to_os_token(kAlice, "private key"));
  EXPECT_EQ(count("ZPHOSToken"), 0);

  insertOsRow(4, kAlice);
  insertOsRow(5, kBob);
  EXPECT_TRUE(service->add_user_key_to_os_token(kAlice, std::string("kiv\0comm", 8)));
  com::varnok::zph::protocolBuffers::EncryptedData key;
  key.set_data("protected key");
  key.set_originaldatasize(13);
  key.set_algorithm(com::varnok::zph::protocolBuffers::EncryptedData::RSA);
  key.set_keysize(2048);
  EXPECT_TRUE(service->add_ikey_to_os_token(usersvc::u16(kAlice), key));
  EXPECT_EQ(base64Decode(one("SELECT KivComm FROM ZPHOSToken WHERE AutoID = 4;")),
            std::string("kiv\0comm", 8));
  EXPECT_EQ(base64Decode(one("SELECT Data FROM ZPHOSToken WHERE AutoID = 4;")), "protected key");
  EXPECT_EQ(one("SELECT Data FROM ZPHOSToken WHERE AutoID = 5;"), "old");

  EXPECT_TRUE(service->remove_os_token_data(kAlice));
  EXPECT_EQ(count("ZPHOSToken"), 1);
  EXPECT_FALSE(service->update_os_token(usersvc::u16(kBob), "NoSuchColumn", "x"));
  EXPECT_EQ(one("SELECT Data FROM ZPHOSToken WHERE AutoID = 5;"), "old");
}

}  // namespace
