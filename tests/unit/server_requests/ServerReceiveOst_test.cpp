// The OS-token initialisation: sent without waiting, its answer handled later.
#include <gtest/gtest.h>

#include <algorithm>

#include "AuditLog.h"
#include "ServerRequestsFixture.h"
#include "authprovider/UserSvrRequests.h"
#include "clients/JX_core_com.h"
#include "framework/QL_event.h"
#include "platform/synch.h"
#include "proto/InitializeToken.pb.h"
#include "proto/NkZqDCBuffer.pb.h"
#include "unit/base/FreedMemoryWatch.h"
#include "user/SqlHelpers.h"

namespace svrreq {
namespace {

namespace channel = com::varnok::zph::protocolBuffers;
using vyr::zph::authprovider::AuthErrorDisplay;
using vyr::zph::authprovider::UserSvrRequests;

// Counts the calls, so a test can tell an error shown once from one shown twice or not at all.
class CountingDisplay : public AuthErrorDisplay {
 public:
  void showauthError() override { ++shown; }
  int shown = 0;
};

// Takes type and load as they come, empty ones too, which is how the malformed cases are made.
// SerializePartialAsString does not insist on required fields.
std::string envelope(const std::string& type, const std::string& load) {
  NkZqProtoBuf message;
  message.set_data_type(type);
  message.set_version("1");
  message.set_pb_load(load);
  message.set_serial_number(0);
  return message.SerializePartialAsString();
}

// Nests three messages: the response is the payload of an InitTokenProtobuf, which is the load of
// the envelope. `key` is used only on success; a refusal carries a status message and no key data.
std::string osTokenAnswer(bool success, const std::u16string& id, const std::string& key) {
  channel::InitOsTokenResponse response;
  response.set_isauthsuccess(success);
  response.set_directoryid(u16(id));
  if (success) {
    auto* data = response.mutable_protectedoskey();
    data->set_data(key);
    data->set_originaldatasize(static_cast<int32_t>(key.size()));
    data->set_algorithm(channel::EncryptedData::RSA);
    data->set_keysize(2048);
  } else {
    response.set_statusmessage("refused");
  }
  channel::InitTokenProtobuf token;
  token.set_version("");
  token.set_payload(response.SerializePartialAsString());
  return envelope("InitOStokenUserRsp", token.SerializePartialAsString());
}

// All four fields have to stand in the same line, so hits spread over several audit lines don't
// count. The tab after a value stops a longer one from matching: "event=20510" followed by another
// digit is no hit for 20510.
bool logged(const std::string& event, const std::string& severity, const std::u16string& id) {
  const std::string directory = "DirectoryId=" + vyr::zph::user::utf16BytesToUtf8(u16(id));
  for (const std::string& line : zph::host::AuditLog::lines())
    if (line.find("event=" + event + "\t") != std::string::npos &&
        line.find("severity=" + severity + "\t") != std::string::npos &&
        line.find(directory + "\t") != std::string::npos &&
        line.find("TokenType=3") != std::string::npos)
      return true;
  return false;
}

class ServerReceiveOstTest : public ServerRequestsTest {
 protected:
  // Gives "<no row>" when there isn't exactly one row, so that a missing token differs from a
  // token whose data is still empty.
  std::string osTokenData(const std::u16string& id) {
    auto service = makeService();
    auto rows =
        service->getConnection()->exec("SELECT [Data] FROM [ZPHOSToken] WHERE DirectoryId = '" +
                                       vyr::zph::user::base64Encode(id) + "';");
    return rows->size() == 1 ? vyr::zph::user::base64Decode(rows->getColumn(0, rows->next()))
                             : "<no row>";
  }
  // Files a token with AutoId 13, apart from the password ids 11 and 12. Its data is empty until
  // an accepted answer fills it.
  void storeLocalOsToken(const std::u16string& id) {
    proto::ZPHUserSyncRecordList list;
    auto* record = list.add_items();
    record->set_directoryid(u16(id));
    *record->mutable_ostoken() = zph::servertest::make_os_token(id, 13, kOld);
    makeService()->updateUsers(list);
  }
};

TEST_F(ServerReceiveOstTest, AnAcceptedAnswerStoresTheProtectedKeyAndAuditsSuccess) {
  storeLocalUser(kAliceId, u"alice", kOld);
  storeLocalOsToken(kAliceId);
  CountingDisplay display;
  // The length is given because of the NUL inside: 9 + 1 + 3 = 13 bytes. Built from the literal
  // alone, the string would end after "protected", and a key cut at the NUL would go unnoticed.
  const std::string key("protected\0key", 13);
  EXPECT_TRUE(UserSvrRequests::server_receive_ost(osTokenAnswer(true, kAliceId, key), &display));
  EXPECT_EQ(osTokenData(kAliceId), key);
  EXPECT_EQ(display.shown, 0);
  EXPECT_TRUE(logged("20510", "0", kAliceId));
}

TEST_F(ServerReceiveOstTest, AnAcceptedAnswerForAUserWithoutAnOsTokenFailsAndAuditsFailure) {
  // No local row exists for Alice, so the key has nowhere to go: a server success still ends as
  // false and as a failure in the audit.
  EXPECT_FALSE(UserSvrRequests::server_receive_ost(osTokenAnswer(true, kAliceId, "k"), nullptr));
  EXPECT_TRUE(logged("20511", "1", kAliceId));
}

TEST_F(ServerReceiveOstTest, ARefusalShowsTheAuthenticationErrorAndAuditsFailure) {
  storeLocalUser(kAliceId, u"alice", kOld);
  storeLocalOsToken(kAliceId);
  CountingDisplay display;
  EXPECT_FALSE(UserSvrRequests::server_receive_ost(osTokenAnswer(false, kAliceId, ""), &display));
  EXPECT_EQ(display.shown, 1);
  // Empty, not "<no row>": the refusal left the token in place and wrote nothing into it.
  EXPECT_EQ(osTokenData(kAliceId), "");
  EXPECT_TRUE(logged("20511", "1", kAliceId));
  // Without a controller the refusal is only audited.
  EXPECT_FALSE(UserSvrRequests::server_receive_ost(osTokenAnswer(false, kAliceId, ""), nullptr));
}

TEST_F(ServerReceiveOstTest, EmptyOrForeignAnswersAreRefusedWithoutAudit) {
  CountingDisplay display;
  const std::string cases[] = {
      "",
      envelope("GetUserListRsp", "payload"),
      envelope("", "payload"),
      envelope("InitOStokenUserRsp", ""),
      "\xff\xff\xff garbage",
  };
  // The display is passed in each time, so the zero below shows that an unusable answer is not
  // mistaken for a refusal by the server.
  for (const std::string& answer : cases)
    EXPECT_FALSE(UserSvrRequests::server_receive_ost(answer, &display));
  EXPECT_EQ(display.shown, 0);
  EXPECT_TRUE(zph::host::AuditLog::lines().empty());
}

// The protected key passes through the parsed messages; none of them goes back to the heap
// still holding it, whatever becomes of the answer.
TEST_F(ServerReceiveOstTest, NoCopyOfTheProtectedKeyIsFreedUnwiped) {
  storeLocalUser(kAliceId, u"alice", kOld);
  storeLocalOsToken(kAliceId);
  const std::string key = "protected OS key \x01\x02\x03 that must not linger in the heap";
  const std::string accepted = osTokenAnswer(true, kAliceId, key);
  // The accepted answer under another type: the key is still inside, but the message is turned
  // away because of its type.
  NkZqProtoBuf foreign;
  ASSERT_TRUE(foreign.ParseFromString(accepted));
  foreign.set_data_type("GetUserListRsp");
  struct Case {
    const char* name;
    std::string answer;
    bool result;
  };
  const Case cases[] = {
      {"stored", accepted, true},
      {"no OS token for the user", osTokenAnswer(true, kBobId, key), false},
      {"answer of another type", foreign.SerializePartialAsString(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new watch for each case keeps the counts apart. The answer in `cases` holds the key as
    // well, but it outlives the watch and so is not counted.
    zph::test::FreedMemoryWatch watch(key.data(), key.size());
    EXPECT_EQ(UserSvrRequests::server_receive_ost(c.answer, nullptr), c.result);
    // Guards the next check: had the watch seen no block freed, finding none with the key would
    // prove nothing.
    EXPECT_GT(watch.blocksFreed(), 0u);
    EXPECT_EQ(watch.blocksHoldingPattern(), 0u);
  }
  EXPECT_EQ(osTokenData(kAliceId), key);
}

TEST_F(ServerReceiveOstTest, TheRequestIsSentWithoutWaitingAndItsAnswerFetchedLater) {
  EXPECT_FALSE(UserSvrRequests::initialise_os_token("request", u"OsTokenAnswer"))
      << "no server runs yet";
  startServer();
  // Created before the request goes out, under the name the request carries in its version field,
  // so the event exists when the daemon signals it.
  QL_event answerEvent(u"OsTokenAnswer", true, false);
  channel::InitOsTokenRequest request;
  request.set_username("DOM\\carol");
  request.set_directoryid(u16(kBobId));
  request.set_localpublickey("public key");
  channel::InitTokenProtobuf token;
  token.set_version(u16(u"OsTokenAnswer"));
  token.set_payload(request.SerializeAsString());
  // The serial number is the correlation id: 0 here, and so 0 again in await_answer and
  // get_dc_response below.
  token.set_serialnumber(0);
  ASSERT_TRUE(UserSvrRequests::initialise_os_token(token.SerializeAsString(), u"OsTokenAnswer"));

  // The answer is kept under correlation id 0 and signalled to the caller's event.
  ASSERT_EQ(link().await_answer(0, kPatienceMs), zph::server::kLinkOk);
  // A wait of 0 only looks at the event, so the signal must already have been given when the
  // answer can be fetched.
  EXPECT_TRUE(answerEvent.wait(0));
  std::string answer;
  JX_core_com core(1);
  ASSERT_EQ(core.get_dc_response(0, answer), S_OK);
  CountingDisplay display;
  EXPECT_FALSE(UserSvrRequests::server_receive_ost(answer, &display));  // Bob is unknown there
  EXPECT_EQ(display.shown, 1);
  EXPECT_TRUE(logged("20511", "1", kBobId));
}

}  // namespace
}  // namespace svrreq
