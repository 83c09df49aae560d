// The exchange against the management-server stand-in's own answers, in-process: the
// time-stamp request goes to its UserExchange, its records are written here, and what it
// asks for goes back to it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "UserExchange.h"
#include "server/ServerStore.h"
#include "unit/user_service/UserServiceTestSupport.h"
#include "user/SyncMode.h"
#include "user/User.h"

using namespace vyr::zph::user;
using namespace usersvc;

namespace {

const std::u16string kGuid = u"{6B29FC40-CA47-1067-B31D-00DD010662DA}";

class ServerExchange : public ServiceDb {
 protected:
  void SetUp() override {
    ServiceDb::SetUp();
    store = std::make_unique<zph::server::ServerStore>();
    server = std::make_unique<zph::server::UserExchange>(*store);
    store->put_user(
        userRecord(kAlice, u"CORP", u"alice", u"CN=Alice,DC=corp", u"alice@corp", 5000));
    store->put_password(passwordRecord(kAlice, 11, 5001));
    store->put_certificate(certificateRecord(13, u"0A0B", 5003));
    store->put_smartcard(smartcardRecord(kAlice, 12, 13, 5002));
    const std::string osKey(32, '\x5A');
    store->put_os_token(osTokenRecord(kAlice, 14, 5004),
                        zph::server::SecretBytes(osKey.data(), osKey.size()));
    store->put_key_assignment(assignmentRecord(kAlice, 21, kGuid, 1));
    store->put_key_assignment(assignmentRecord(kAlice, 22, kGuid, 2));
  }
  void TearDown() override {
    server.reset();
    store.reset();
    ServiceDb::TearDown();
  }
  // One round as the server-request thread runs it: records written, then the server's
  // requests answered and sent back when there is something to send.
  proto::ZPHUserDataRecordsResponse round(const std::u16string& hint, int type,
                                          int* accepted = nullptr) {
    proto::ZPHUserDataRecordsResponse response =
        server->answer_user_list(service->getUserTimestamps(hint, type));
    if (response.records().items_size() > 0) service->updateUsers(response.records());
    const std::string upload =
        service->getUpdatedUsers(response.requests().SerializePartialAsString());
    const int written = upload.empty() ? 0 : server->accept_updates(upload);
    if (accepted != nullptr) *accepted = written;
    return response;
  }

  std::unique_ptr<zph::server::ServerStore> store;
  std::unique_ptr<zph::server::UserExchange> server;
};

TEST_F(ServerExchange, NewerOnTheServerFillsAnEmptyStore) {
  int accepted = -1;
  const auto response = round(u"CORP\\alice", 1, &accepted);
  EXPECT_FALSE(response.has_errorcode());
  EXPECT_EQ(response.requests().items_size(), 0);
  EXPECT_EQ(accepted, 0);

  auto user = service->loadUser(u"CORP\\alice", 1, Sync_None, nullptr);
  EXPECT_EQ(user->DirectoryId, kAlice);
  EXPECT_EQ(user->getTStamp(), 5000);
  ASSERT_EQ(user->passwords.size(), 1u);
  EXPECT_EQ(user->passwords[0].AutoId, 11);
  ASSERT_EQ(user->smartcards.size(), 1u);
  EXPECT_EQ(user->smartcards[0].CertId, 13);
  EXPECT_EQ(user->smartcards[0].certificate.SerialNumber, u"0A0B");
  ASSERT_EQ(user->osTokens.size(), 1u);
  EXPECT_EQ(user->osTokens[0].AutoID, 14);
  EXPECT_EQ(user->keyAssignments.size(), 2u);

  // Both sides now agree: a second round moves nothing.
  const auto again = round(kAlice, 3, &accepted);
  EXPECT_EQ(again.records().items_size(), 0);
  EXPECT_EQ(again.requests().items_size(), 0);
  EXPECT_EQ(accepted, 0);
}

TEST_F(ServerExchange, NewerLocallyIsAskedForAndSentBack) {
  round(kAlice, 3);
  // A failed attempt recorded here after the server's copy.
  db->exec("UPDATE ZPHPasswordToken SET FailedAttempts = 4, TStamp = 7000 WHERE AutoID = 11;");
  db->exec("UPDATE ZPHUsers SET DisplayName = 'Alice Neu', TStamp = 7100;");
  int accepted = -1;
  const auto response = round(u"CN=Alice,DC=corp", 2, &accepted);
  ASSERT_EQ(response.requests().items_size(), 1);
  EXPECT_TRUE(response.requests().items(0).user());
  EXPECT_TRUE(response.requests().items(0).password());
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(store->password(u16(kAlice))->failedattempts(), 4);
  EXPECT_EQ(store->password(u16(kAlice))->tstamp(), 7000);
  // The server keeps its wrapped keys; the client never sends them.
  EXPECT_EQ(store->password(u16(kAlice))->wrappedkeys(), "password keys 11");
  EXPECT_EQ(store->user(u16(kAlice))->displayname(), u16(u"Alice Neu"));
}

// A stored counter beyond the int range goes to the server as the largest count: sent as 0,
// the server's copy would come back and reset the count here.
TEST_F(ServerExchange, ACounterThatDoesNotFitIsSentAsTheLargestCount) {
  round(kAlice, 3);
  db->exec("UPDATE ZPHPasswordToken SET FailedAttempts = 2147483648, TStamp = 7000;");
  db->exec(
      "UPDATE ZPHSmartcardPKIToken SET FailedAttempts = -99999999999999999999, TStamp = 7000;");
  int accepted = -1;
  round(kAlice, 3, &accepted);
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(store->password(u16(kAlice))->failedattempts(), 2147483647);
  EXPECT_EQ(store->smartcard(u16(kAlice))->failedattempts(), 2147483647);
}

TEST_F(ServerExchange, ANewerSmartcardAndOsTokenReplaceTheLocalRows) {
  round(kAlice, 3);
  db->exec("UPDATE ZPHOSToken SET Data = '" + base64Encode(std::string("protected")) +
           "', KivComm = '" + base64Encode(std::string("dpapi")) + "' WHERE AutoID = 14;");
  auto card = smartcardRecord(kAlice, 12, 13, 9000);
  card.set_state(7);
  store->put_smartcard(card);
  auto cert = certificateRecord(13, u"0A0B", 9001);
  cert.set_crl(1);
  store->put_certificate(cert);
  auto os = osTokenRecord(kAlice, 14, 9002);
  os.set_wrappedkeys("rewrapped");
  const std::string osKey(32, '\x6B');
  store->put_os_token(os, zph::server::SecretBytes(osKey.data(), osKey.size()));

  const auto response = round(kAlice, 3);
  ASSERT_EQ(response.records().items_size(), 1);
  EXPECT_FALSE(response.records().items(0).has_password());
  auto user = service->loadUser(kAlice, 3, Sync_None, nullptr);
  ASSERT_EQ(user->smartcards.size(), 1u);
  EXPECT_EQ(user->smartcards[0].State, 7);
  EXPECT_FALSE(user->smartcards[0].certificate.CRL);
  ASSERT_EQ(user->osTokens.size(), 1u);
  EXPECT_EQ(user->osTokens[0].WrappedKeys, "rewrapped");
  EXPECT_EQ(user->osTokens[0].Data, "protected");
  EXPECT_EQ(user->osTokens[0].KivComm, "dpapi");
  EXPECT_EQ(count("ZPHSmartcardPKIToken"), 1);
  EXPECT_EQ(count("ZPHCertificates"), 1);
}

TEST_F(ServerExchange, AUserDeletedOnTheServerIsReportedAndNothingIsWritten) {
  round(kAlice, 3);
  ASSERT_TRUE(store->delete_user(u16(kAlice)));
  const auto response = round(u"CORP\\alice", 1);
  EXPECT_EQ(response.errorcode(), 9800);
  EXPECT_EQ(response.records().items_size(), 0);
  EXPECT_EQ(response.requests().items_size(), 0);
  // Removing the local row on 9800 is the server request's caller's work; the exchange
  // itself leaves the store as it was.
  EXPECT_EQ(count("ZPHUsers"), 1);
  EXPECT_EQ(count("ZPHKeyAssignments"), 2);
}

}  // namespace
