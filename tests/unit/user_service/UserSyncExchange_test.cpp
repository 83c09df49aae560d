// The local side of the record exchange on a real database file: the time-stamp request,
// the server's records written into every table, and the records read back for the server.
#include "user/UserSyncExchange.h"

#include <gtest/gtest.h>

#include <string>

#include "base/Exceptions.h"
#include "unit/user_service/UserServiceTestSupport.h"
#include "user/SyncMode.h"
#include "user/User.h"

using namespace vyr::zph::user;
using namespace usersvc;

namespace {

const std::u16string kGuid = u"{6B29FC40-CA47-1067-B31D-00DD010662DA}";

// A sync record with its identifier only.
proto::ZPHUserSyncRecord recordOf(const std::u16string& id) {
  proto::ZPHUserSyncRecord r;
  r.set_directoryid(u16(id));
  return r;
}

// Alice with every kind of record.
proto::ZPHUserSyncRecord fullRecord(int64_t stamp) {
  proto::ZPHUserSyncRecord r = recordOf(kAlice);
  *r.mutable_user() =
      userRecord(kAlice, u"CORP", u"o'alice", u"CN=Alice Ö,DC=corp", u"alice@corp", stamp);
  *r.mutable_password() = passwordRecord(kAlice, 11, stamp + 1);
  *r.mutable_smartcard() = smartcardRecord(kAlice, 12, 13, stamp + 2);
  *r.mutable_certificate() = certificateRecord(13, u"0A0B", stamp + 3);
  *r.mutable_ostoken() = osTokenRecord(kAlice, 14, stamp + 4);
  *r.add_keyassignments() = assignmentRecord(kAlice, 21, kGuid, 1);
  *r.add_keyassignments() = assignmentRecord(kAlice, 22, kGuid, 2);
  return r;
}

proto::ZPHUserSyncRecordList listOf(const proto::ZPHUserSyncRecord& record) {
  proto::ZPHUserSyncRecordList list;
  *list.add_items() = record;
  return list;
}

proto::ZPHUserSyncRecord userOnly(const proto::ZPHUsersRecord& user) {
  proto::ZPHUserSyncRecord r;
  r.set_directoryid(user.directoryid());
  *r.mutable_user() = user;
  return r;
}

std::string requestFor(const std::u16string& id, bool user, bool password, bool smartcard,
                       bool certificate) {
  proto::ZPHUserDataRecordsRequestList list;
  auto* request = list.add_items();
  request->set_directoryid(u16(id));
  if (user) request->set_user(true);
  if (password) request->set_password(true);
  if (smartcard) request->set_smartcard(true);
  if (certificate) request->set_certificate(true);
  return list.SerializePartialAsString();
}

proto::ZPHUserSyncRecord answerFor(const std::string& bytes) {
  proto::ZPHUserSyncRecordList answer;
  EXPECT_TRUE(answer.ParsePartialFromString(bytes));
  EXPECT_EQ(answer.items_size(), 1);
  return answer.items_size() > 0 ? answer.items(0) : proto::ZPHUserSyncRecord();
}

class Exchange : public ServiceDb {
 protected:
  proto::ZPHUserTimestamps timestamps(const std::u16string& hint, int type) {
    proto::ZPHUserTimestampsList list;
    EXPECT_TRUE(list.ParseFromString(service->getUserTimestamps(hint, type)));
    EXPECT_EQ(list.items_size(), 1);
    return list.items_size() > 0 ? list.items(0) : proto::ZPHUserTimestamps();
  }
};

TEST_F(Exchange, RecordsSurviveMessageToStoreToMessage) {
  const proto::ZPHUserSyncRecord sent = fullRecord(5000);
  update(listOf(sent));

  const proto::ZPHUserSyncRecord back =
      answerFor(service->getUpdatedUsers(requestFor(kAlice, true, true, true, true)));
  EXPECT_EQ(back.directoryid(), sent.directoryid());
  EXPECT_EQ(back.user().SerializeAsString(), sent.user().SerializeAsString());
  // Wrapped keys are the server's own: never sent back.
  proto::ZPHPasswordTokenRecord password = sent.password();
  password.clear_wrappedkeys();
  EXPECT_EQ(back.password().SerializeAsString(), password.SerializeAsString());
  proto::ZPHSmartcardPKITokenRecord card = sent.smartcard();
  card.clear_wrappedkeys();
  card.clear_rwrappedkeys();
  EXPECT_EQ(back.smartcard().SerializeAsString(), card.SerializeAsString());
  EXPECT_EQ(back.certificate().SerializeAsString(), sent.certificate().SerializeAsString());
  EXPECT_FALSE(back.has_ostoken());
  EXPECT_EQ(back.keyassignments_size(), 0);

  // Stored as the columns' encodings: names in UTF-8, the server's stamps.
  EXPECT_EQ(one("SELECT SamAccountName FROM ZPHUsers;"), "o'alice");
  EXPECT_EQ(one("SELECT UserDN FROM ZPHUsers;"), "CN=Alice \xC3\x96,DC=corp");
  EXPECT_EQ(one("SELECT TStamp FROM ZPHUsers;"), "5000");

  // The rest through the user load: OS token, assignments and wrapped keys.
  auto user = service->loadUser(kAlice, 3, Sync_None, nullptr);
  ASSERT_EQ(user->osTokens.size(), 1u);
  EXPECT_EQ(user->osTokens[0].AutoID, 14);
  EXPECT_EQ(user->osTokens[0].WrappedKeys, "os keys");
  EXPECT_EQ(user->osTokens[0].Data, "");
  EXPECT_EQ(user->keyAssignments.count(kGuid), 2u);
  ASSERT_EQ(user->passwords.size(), 1u);
  EXPECT_EQ(user->passwords[0].WrappedKeys, "password keys 11");
  ASSERT_EQ(user->smartcards.size(), 1u);
  EXPECT_EQ(user->smartcards[0].RWrappedKeys, "recovery keys");
  EXPECT_TRUE(user->smartcards[0].certificate.CRL);
  EXPECT_EQ(user->DisplayName, u"o'alice Ünïcødé 'quoted'");
}

TEST_F(Exchange, TimestampsOfAnUnknownUserCarryOnlyTheHints) {
  const proto::ZPHUserTimestamps item = timestamps(u"CORP\\nobody", 1);
  EXPECT_TRUE(item.has_directoryid());
  EXPECT_EQ(item.directoryid(), "");
  EXPECT_TRUE(item.has_usertstamp());
  EXPECT_EQ(item.usertstamp(), 0);
  EXPECT_FALSE(item.has_passwordtstamp() || item.has_smartcardtstamp() ||
               item.has_certificatetstamp() || item.has_ostokentstamp());
  EXPECT_EQ(item.searchhints().logonname(), "CORP\\nobody");

  const proto::ZPHUserTimestamps byId = timestamps(kBob, 3);
  EXPECT_EQ(byId.directoryid(), u16(kBob));
  EXPECT_EQ(byId.usertstamp(), 0);
}

TEST_F(Exchange, TimestampsOfAStoredUserAndOfAKindWithTwoRows) {
  update(listOf(fullRecord(5000)));
  proto::ZPHUserTimestamps item = timestamps(u"corp\\O'ALICE", 1);
  EXPECT_EQ(item.directoryid(), u16(kAlice));
  EXPECT_EQ(item.usertstamp(), 5000);
  EXPECT_EQ(item.passwordtstamp(), 5001);
  EXPECT_EQ(item.smartcardtstamp(), 5002);
  EXPECT_EQ(item.certificatetstamp(), 5003);
  EXPECT_EQ(item.ostokentstamp(), 5004);

  proto::ZPHUserSyncRecord second = recordOf(kAlice);
  *second.mutable_password() = passwordRecord(kAlice, 99, 6000);
  update(listOf(second));
  item = timestamps(kAlice, 3);
  EXPECT_FALSE(item.has_passwordtstamp());
  EXPECT_EQ(item.smartcardtstamp(), 5002);
}

TEST_F(Exchange, ANewerUserRowIsUpdatedWithTheServersStamp) {
  update(listOf(fullRecord(5000)));
  proto::ZPHUserSyncRecord newer = fullRecord(9000);
  newer.mutable_user()->set_mail(u16(u"new@corp"));
  newer.mutable_password()->set_state(4);
  newer.mutable_ostoken()->set_wrappedkeys("newer os keys");
  update(listOf(newer));
  EXPECT_EQ(count("ZPHUsers"), 1);
  EXPECT_EQ(one("SELECT Mail FROM ZPHUsers;"), "new@corp");
  EXPECT_EQ(one("SELECT TStamp FROM ZPHUsers;"), "9000");
  EXPECT_EQ(one("SELECT State FROM ZPHPasswordToken;"), "4");
  EXPECT_EQ(base64Decode(one("SELECT WrappedKeys FROM ZPHOSToken;")), "newer os keys");
  EXPECT_EQ(count("ZPHKeyAssignments"), 2);
}

TEST_F(Exchange, ANewIdentifierWithAKnownNameReplacesTheRowAndLeavesItsTokens) {
  update(listOf(fullRecord(5000)));
  proto::ZPHUsersRecord moved = userRecord(kBob, u"EAST", u"x", u"cn=alice Ö,dc=CORP", u"", 7000);
  update(listOf(userOnly(moved)));
  EXPECT_EQ(count("ZPHUsers"), 1);
  EXPECT_EQ(count("ZPHUsers", whereId(kBob)), 1);
  EXPECT_EQ(count("ZPHPasswordToken", whereId(kAlice)), 1);
}

TEST_F(Exchange, EmptyNamesNeverMatchOtherUsers) {
  update(listOf(userOnly(userRecord(kAlice, u"", u"", u"", u"", 5000))));
  update(listOf(userOnly(userRecord(kBob, u"", u"", u"", u"", 5000))));
  EXPECT_EQ(count("ZPHUsers"), 2);
}

TEST_F(Exchange, TheUsersOwnRowWinsOverAnotherMatchedByName) {
  // Bob's row comes first in the table and carries the distinguished name the server now
  // gives Alice; taking the first row would delete Bob and then clash with Alice's own row.
  update(listOf(userOnly(userRecord(kBob, u"CORP", u"bob", u"CN=Shared", u"", 5000))));
  update(listOf(userOnly(userRecord(kAlice, u"CORP", u"alice", u"CN=Alice", u"", 5000))));
  update(listOf(userOnly(userRecord(kAlice, u"CORP", u"alice", u"CN=Shared", u"", 6000))));
  EXPECT_EQ(count("ZPHUsers"), 2);
  EXPECT_EQ(one("SELECT UserDN FROM ZPHUsers WHERE " + whereId(kAlice) + ";"), "CN=Shared");
  EXPECT_EQ(count("ZPHUsers", whereId(kBob)), 1);
}

TEST_F(Exchange, AStoredIdentifierIsQuotedInTheDelete) {
  // Anyone who can write the file can plant such a row.
  update(listOf(userOnly(userRecord(kBob, u"CORP", u"bob", u"CN=Bob", u"", 5000))));
  db->exec(
      "INSERT INTO ZPHUsers (DirectoryId, UserDN, TStamp) VALUES ('x'' OR ''1''=''1', "
      "'CN=Planted', 1);");
  update(listOf(userOnly(userRecord(kAlice, u"CORP", u"alice", u"CN=Planted", u"", 6000))));
  EXPECT_EQ(count("ZPHUsers", "UserDN = 'CN=Planted'"), 1);
  EXPECT_EQ(count("ZPHUsers", whereId(kAlice)), 1);
  EXPECT_EQ(count("ZPHUsers", whereId(kBob)), 1);
}

TEST_F(Exchange, PlaceholderTextInANameIsNotRewritten) {
  update(
      listOf(userOnly(userRecord(kBob, u"CORP", u"<<MAIL>>", u"CN=<<SAM>>", u"bob@corp", 5000))));
  // Same names under a new identifier: found by its literal DN and replaced.
  update(listOf(
      userOnly(userRecord(kAlice, u"CORP", u"<<MAIL>>", u"CN=<<SAM>>", u"other@corp", 6000))));
  EXPECT_EQ(count("ZPHUsers"), 1);
  EXPECT_EQ(one("SELECT SamAccountName FROM ZPHUsers WHERE " + whereId(kAlice) + ";"), "<<MAIL>>");
}

TEST_F(Exchange, TokenUpdatesWriteTheRowOfTheirIdOnly) {
  update(listOf(fullRecord(5000)));
  // Password row 7 is filed under Bob; the server now says it is Alice's.
  db->exec(
      "INSERT INTO ZPHPasswordToken (AutoID, Data, DirectoryId, WrappedKeys, TStamp) VALUES (7, "
      "'', '" +
      b64(kBob) + "', '', 1);");
  // So is OS-token row 15, with the data this machine made for it.
  db->exec(
      "INSERT INTO ZPHOSToken (AutoID, DirectoryId, Data, WrappedKeys, KivComm, TStamp) VALUES "
      "(15, '" +
      b64(kBob) + "', 'bob data', '', 'bob kiv', 1);");
  proto::ZPHUserSyncRecord r = recordOf(kAlice);
  *r.mutable_password() = passwordRecord(kAlice, 7, 8000);
  *r.mutable_smartcard() = smartcardRecord(kAlice, 12, 13, 8001);
  r.mutable_smartcard()->set_state(5);
  *r.mutable_ostoken() = osTokenRecord(kAlice, 15, 8002);
  update(listOf(r));
  EXPECT_EQ(one("SELECT TStamp FROM ZPHPasswordToken WHERE AutoID = 7;"), "8000");
  EXPECT_EQ(one("SELECT DirectoryId FROM ZPHPasswordToken WHERE AutoID = 7;"), b64(kAlice));
  EXPECT_EQ(one("SELECT TStamp FROM ZPHPasswordToken WHERE AutoID = 11;"), "5001");
  EXPECT_EQ(one("SELECT State FROM ZPHSmartcardPKIToken WHERE AutoID = 12;"), "5");
  // Row 15 moves to Alice with its local columns, and replaces her earlier OS token 14.
  EXPECT_EQ(one("SELECT DirectoryId FROM ZPHOSToken WHERE AutoID = 15;"), b64(kAlice));
  EXPECT_EQ(one("SELECT TStamp FROM ZPHOSToken WHERE AutoID = 15;"), "8002");
  EXPECT_EQ(one("SELECT Data || ' ' || KivComm FROM ZPHOSToken WHERE AutoID = 15;"),
            "bob data bob kiv");
  EXPECT_EQ(count("ZPHOSToken"), 1);
}

TEST_F(Exchange, ACertificateUpdateWritesTheCertificateOfItsId) {
  update(listOf(fullRecord(5000)));
  proto::ZPHUserSyncRecord other = recordOf(kAlice);
  *other.mutable_certificate() = certificateRecord(40, u"4040", 5000);
  update(listOf(other));
  proto::ZPHUserSyncRecord r = recordOf(kAlice);
  *r.mutable_certificate() = certificateRecord(40, u"4040", 9000);
  r.mutable_certificate()->set_crl(1);
  update(listOf(r));
  EXPECT_EQ(one("SELECT TStamp FROM ZPHCertificates WHERE CertId = 40;"), "9000");
  EXPECT_EQ(one("SELECT CRL FROM ZPHCertificates WHERE CertId = 40;"), "1");
  // The card's own certificate is not this one.
  EXPECT_EQ(one("SELECT TStamp FROM ZPHCertificates WHERE CertId = 13;"), "5003");
  EXPECT_EQ(base64DecodeWide(one("SELECT SerialNumber FROM ZPHCertificates WHERE CertId = 13;")),
            u"0A0B");
}

TEST_F(Exchange, AnOsTokenRecordLeavesOneRowAndKeepsTheLocalColumns) {
  update(listOf(userOnly(userRecord(kAlice, u"CORP", u"alice", u"CN=Alice", u"", 5000))));
  for (int id : {4, 5})
    db->exec(
        "INSERT INTO ZPHOSToken (AutoID, DirectoryId, Data, WrappedKeys, KivComm, TStamp) VALUES "
        "(" +
        std::to_string(id) + ", '" + b64(kAlice) + "', 'data" + std::to_string(id) +
        "', '', 'kiv', 1);");
  proto::ZPHUserSyncRecord r = recordOf(kAlice);
  *r.mutable_ostoken() = osTokenRecord(kAlice, 4, 7000);
  update(listOf(r));
  EXPECT_EQ(count("ZPHOSToken"), 1);
  EXPECT_EQ(one("SELECT Data FROM ZPHOSToken WHERE AutoID = 4;"), "data4");
  EXPECT_EQ(one("SELECT KivComm FROM ZPHOSToken WHERE AutoID = 4;"), "kiv");
  EXPECT_EQ(one("SELECT TStamp FROM ZPHOSToken WHERE AutoID = 4;"), "7000");

  *r.mutable_ostoken() = osTokenRecord(kAlice, 9, 8000);
  update(listOf(r));
  EXPECT_EQ(count("ZPHOSToken"), 1);
  EXPECT_EQ(one("SELECT Data FROM ZPHOSToken WHERE AutoID = 9;"), "");
}

TEST_F(Exchange, KeyAssignmentsAreReplacedByEachRecord) {
  update(listOf(fullRecord(5000)));
  proto::ZPHUserSyncRecord bob = recordOf(kBob);
  // Assignment 22 now belongs to Bob.
  *bob.add_keyassignments() = assignmentRecord(kBob, 22, kGuid, 3);
  update(listOf(bob));
  EXPECT_EQ(one("SELECT DirectoryId FROM ZPHKeyAssignments WHERE AutoID = 22;"), b64(kBob));
  EXPECT_EQ(one("SELECT TokenType FROM ZPHKeyAssignments WHERE AutoID = 22;"), "3");
  EXPECT_EQ(count("ZPHKeyAssignments", whereId(kAlice)), 1);

  proto::ZPHUserSyncRecord bare = recordOf(kAlice);
  update(listOf(bare));
  EXPECT_EQ(count("ZPHKeyAssignments", whereId(kAlice)), 0);
  EXPECT_EQ(count("ZPHUsers", whereId(kAlice)), 1);
}

TEST_F(Exchange, AFailingStatementEndsTheUpdateWithEarlierStatementsInEffect) {
  update(listOf(fullRecord(5000)));
  // The same issuer and serial under a new CertId breaks the unique index.
  proto::ZPHUserSyncRecord r = recordOf(kBob);
  *r.mutable_user() = userRecord(kBob, u"CORP", u"bob", u"CN=Bob", u"", 5000);
  *r.mutable_certificate() = certificateRecord(50, u"0A0B", 5000);
  *r.add_keyassignments() = assignmentRecord(kBob, 60, kGuid, 1);
  try {
    update(listOf(r));
    FAIL() << "written";
  } catch (const vyr::zph::db::ExecDatabaseFailed& e) {
    EXPECT_EQ(e.getErrorCode(), 9902u);
  }
  EXPECT_EQ(count("ZPHUsers", whereId(kBob)), 1);
  EXPECT_EQ(count("ZPHCertificates", "CertId = 50"), 0);
  EXPECT_EQ(count("ZPHKeyAssignments", whereId(kBob)), 0);
}

TEST_F(Exchange, AnswersStopAtTheFirstMissingRecord) {
  update(listOf(fullRecord(5000)));
  db->exec("DELETE FROM ZPHPasswordToken;");
  proto::ZPHUserSyncRecord back =
      answerFor(service->getUpdatedUsers(requestFor(kAlice, true, true, true, true)));
  EXPECT_TRUE(back.has_user());
  EXPECT_FALSE(back.has_password() || back.has_smartcard() || back.has_certificate());

  back = answerFor(service->getUpdatedUsers(requestFor(kAlice, false, false, true, true)));
  EXPECT_TRUE(back.has_smartcard() && back.has_certificate());
  EXPECT_FALSE(back.has_user());

  proto::ZPHUserDataRecordsRequestList extra;
  extra.add_items()->set_directoryid(u16(kAlice));
  extra.mutable_items(0)->set_extraflag(true);
  back = answerFor(service->getUpdatedUsers(extra.SerializeAsString()));
  EXPECT_EQ(back.SerializeAsString(), recordOf(kAlice).SerializeAsString());
}

TEST_F(Exchange, AnEmptyOrUnreadableRequestListAnswersNothing) {
  update(listOf(fullRecord(5000)));
  EXPECT_EQ(service->getUpdatedUsers(""), "");
  EXPECT_EQ(service->getUpdatedUsers(proto::ZPHUserDataRecordsRequestList().SerializeAsString()),
            "");
  EXPECT_EQ(service->getUpdatedUsers("\xff\xff\xff"), "");
  // Used as far as it was read: a request cut short after its identifier.
  std::string cut = requestFor(kAlice, true, false, false, false);
  cut.resize(cut.size() - 2);
  EXPECT_NO_THROW(service->getUpdatedUsers(cut));
}

}  // namespace
