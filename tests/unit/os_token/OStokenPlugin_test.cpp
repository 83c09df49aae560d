// The OS-token plug-in: initialisation in each state of the token, the request it sends, and
// the logon that opens the server's answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "authprovider/UserSvrRequests.h"
#include "base/Context.h"
#include "base/Exceptions.h"
#include "clients/Crypto_lib.h"
#include "clients/JX_core_com.h"
#include "platform/dpapi.h"
#include "platform/fake_clock.h"
#include "platform/settings.h"
#include "proto/NkZqDCBuffer.pb.h"
#include "unit/base/FreedMemoryWatch.h"
#include "unit/os_token/OsTokenFixture.h"
#include "unit/trace/TraceFileAccess.h"
#include "user/SqlHelpers.h"
#include "user/UserService.h"

namespace ostoken_test {
namespace {

using vyr::zph::base::SecureBuffer;

std::string publicBase64(const RsaPair& pair) {
  return vyr::zph::user::base64Encode(pair.publicDer);
}

class InitTest : public OsTokenTest {
 public:
  bool init() { return plugin_.init(load(), &dialog_, kEvent); }
  void expectInitFailureAudited() {
    const auto events = audited();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 20511);
    EXPECT_EQ(events[0].severity, 1);
    EXPECT_EQ(events[0].table, u"ZphUserEvents");
    EXPECT_EQ(events[0].tokenType, u"3");
    EXPECT_EQ(events[0].directoryId, kId);
  }
  OStokenPlugin plugin_;
};

TEST_F(InitTest, AUserWithoutAnOsTokenRecordIsNotInitialised) {
  UserDataRecords none;
  EXPECT_FALSE(plugin_.init(none, &dialog_, kEvent));
  EXPECT_EQ(core_->calls(), 0);
}

TEST_F(InitTest, ATokenWithDataIsReadyAndNothingIsSent) {
  storeUser();
  storeServerAnswer(localPair().publicDer, osKey());
  EXPECT_TRUE(init());
  EXPECT_TRUE(core_->requests_of(u"generate_asym_keypair").empty());
  EXPECT_TRUE(sentRequests().empty());
  EXPECT_EQ(dialog_.asked, 0);
}

TEST_F(InitTest, WithoutDirectoryAuthenticationTheRequestCarriesTheKeyPairAndNoPassword) {
  storeUser();
  EXPECT_FALSE(init());
  const auto sent = sentRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].messageId, u"QOLM__4000_OStokenInitReq");
  EXPECT_EQ(sent[0].protobufType, u"InitOStokenUserReq");
  EXPECT_EQ(sent[0].eventName, kEvent);
  EXPECT_EQ(sent[0].envelope.version(), u16le(kEvent));
  ASSERT_TRUE(sent[0].envelope.has_serialnumber());
  EXPECT_EQ(sent[0].envelope.serialnumber(), 0);
  EXPECT_FALSE(sent[0].envelope.has_leaf_node_guid());
  EXPECT_EQ(sent[0].request.username(), "DOM\\alice");
  EXPECT_EQ(sent[0].request.directoryid(), u16le(kId));
  EXPECT_EQ(sent[0].request.localpublickey(), localPair().publicDer);
  EXPECT_FALSE(sent[0].request.has_encrypteddata());
  EXPECT_EQ(dialog_.asked, 0);
  EXPECT_TRUE(audited().empty());
  // The private half is in KivComm, openable only with the directory id.
  const std::string kivComm = column("KivComm");
  EXPECT_EQ(kivComm.find(localPair().privateDer), std::string::npos);
  std::string entropy = u16le(kId);
  DATA_BLOB in{static_cast<DWORD>(kivComm.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(kivComm.data()))};
  DATA_BLOB extra{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(entropy.data())};
  DATA_BLOB out{};
  ASSERT_TRUE(CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, 0, &out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), localPair().privateDer);
  LocalFree(out.pbData);
  EXPECT_TRUE(plugin_.isInitPending(load()));
}

TEST_F(InitTest, DirectoryAuthenticationSendsThePasswordUnderTheServersKey) {
  storeUser();
  answerPolicies(true, publicBase64(serverPair()));
  EXPECT_FALSE(init());
  EXPECT_EQ(dialog_.asked, 1);
  EXPECT_TRUE(dialog_.others.empty());
  const auto sent = sentRequests();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].request.has_encrypteddata());
  const channel::EncryptedData& data = sent[0].request.encrypteddata();
  EXPECT_EQ(rsaDecrypt(serverPair().privateDer, data.data()), u16le(kPassword));
  EXPECT_EQ(data.originaldatasize(), static_cast<int32_t>(std::u16string(kPassword).size()));
  EXPECT_EQ(data.algorithm(), channel::EncryptedData::RSA);
  EXPECT_EQ(data.keysize(), 2048);
  EXPECT_TRUE(audited().empty());
}

TEST_F(InitTest, APendingRequestWithItsKivCommIsAwaitedAndOneWithoutIsSentAgain) {
  storeUser();
  EXPECT_FALSE(init());
  ASSERT_EQ(sentRequests().size(), 1u);
  EXPECT_FALSE(init());
  EXPECT_EQ(core_->requests_of(u"generate_asym_keypair").size(), 1u);
  EXPECT_EQ(sentRequests().size(), 1u);
  // KivComm gone (the row was replaced): a new request with a new blob.
  setColumn("KivComm", "");
  EXPECT_FALSE(init());
  EXPECT_EQ(sentRequests().size(), 2u);
  EXPECT_FALSE(column("KivComm").empty());
  EXPECT_TRUE(plugin_.isInitPending(load()));
  // The answer arrives: ready, and the pending flag goes.
  storeServerAnswer(localPair().publicDer, osKey());
  EXPECT_TRUE(init());
  EXPECT_FALSE(plugin_.isInitPending(load()));
}

// Every failure before the send: 20511, no request, nothing pending, and the next init
// tries again.
TEST_F(InitTest, AFailureBeforeTheSendIsAuditedAndLeavesNothingPending) {
  struct Case {
    const char* name;
    std::function<void(InitTest&)> arrange;
  };
  const Case cases[] = {
      {"no server key in the policy", [](InitTest& t) { t.answerPolicies(true, ""); }},
      {"cancelled dialog",
       [](InitTest& t) {
         t.answerPolicies(true, publicBase64(serverPair()));
         t.dialog_.answers = false;
       }},
      {"dialog not shown",
       [](InitTest& t) {
         t.answerPolicies(true, publicBase64(serverPair()));
         t.dialog_.shows = false;
       }},
      {"empty password",
       [](InitTest& t) {
         t.answerPolicies(true, publicBase64(serverPair()));
         t.dialog_.password.clear();
       }},
      {"a server key that is no key",
       [](InitTest& t) { t.answerPolicies(true, vyr::zph::user::base64Encode(std::string("x"))); }},
      {"no key pair from the core",
       [](InitTest& t) {
         t.core_->answer_for(u"generate_asym_keypair", core_test::null_reply(-1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    storeUser();
    c.arrange(*this);
    EXPECT_FALSE(init());
    EXPECT_TRUE(sentRequests().empty());
    expectInitFailureAudited();
    EXPECT_FALSE(plugin_.isInitPending(load()));
    EXPECT_FALSE(plugin_.isAuthenticated());
  }
}

// The new private key must be in place before the request goes: an answer under a key that
// was never stored could not be opened. A row that went away in between used to be sent for
// all the same.
TEST_F(InitTest, AProtectedKeyThatIsNotStoredFailsTheInitialisation) {
  storeUser();
  UserDataRecords& user = load();
  ASSERT_TRUE(vyr::zph::user::UserService(std::make_shared<vyr::zph::base::Context>())
                  .remove_os_token_data(kId));
  EXPECT_FALSE(plugin_.init(user, &dialog_, kEvent));
  EXPECT_TRUE(sentRequests().empty());
  expectInitFailureAudited();
  EXPECT_FALSE(plugin_.isInitPending(user));
}

// The refused answer: the user-mode thread shows 9431 through the controller, the answer is
// audited as a failure, the thread resets the pending flag and the next init sends again.
TEST_F(InitTest, ARefusalEndsThePendingRequestAndTheNextInitSendsAgain) {
  storeUser();
  EXPECT_FALSE(init());
  ASSERT_EQ(sentRequests().size(), 1u);
  channel::InitOsTokenResponse response;
  response.set_isauthsuccess(false);
  response.set_statusmessage("The directory password is wrong.");
  response.set_directoryid(u16le(kId));
  channel::InitTokenProtobuf token;
  token.set_version(u16le(kEvent));
  token.set_payload(response.SerializeAsString());
  NkZqProtoBuf answer;
  answer.set_data_type("InitOStokenUserRsp");
  answer.set_version("1");
  answer.set_pb_load(token.SerializeAsString());
  answer.set_serial_number(0);
  struct Display : vyr::zph::authprovider::AuthErrorDisplay {
    void showauthError() override { ++shown; }
    int shown = 0;
  } display;
  EXPECT_FALSE(vyr::zph::authprovider::UserSvrRequests::server_receive_ost(
      answer.SerializeAsString(), &display));
  EXPECT_EQ(display.shown, 1);
  expectInitFailureAudited();
  plugin_.resetInitPending();
  EXPECT_FALSE(init());
  EXPECT_EQ(sentRequests().size(), 2u);
}

// The plug-in's own writes go through their own services; storing the user loaded before
// them must not put the old columns back.
TEST_F(InitTest, StoringTheCachedUserKeepsTheNewKivCommAndData) {
  storeUser();
  UserDataRecords& user = load();
  EXPECT_FALSE(plugin_.init(user, &dialog_, kEvent));
  const std::string kivComm = column("KivComm");
  ASSERT_FALSE(kivComm.empty());
  storeServerAnswer(localPair().publicDer, osKey());
  user.control()->storeUserData(nullptr, false);
  EXPECT_EQ(column("KivComm"), kivComm);
  EXPECT_FALSE(column("Data").empty());
  SecureBuffer key;
  std::string wrapped;
  EXPECT_TRUE(plugin_.logon(load(), key, wrapped));
}

TEST_F(InitTest, TheDirectoryPasswordIsNeverTraced) {
  // A fresh clock, so no earlier reading of the trace switch is still cached.
  zph::platform::set_clock(std::make_shared<zph::platform::FakeClock>(7700000000));
  ASSERT_TRUE(zph::test::enableSystemProfileTracing());
  storeUser();
  answerPolicies(true, publicBase64(serverPair()));
  EXPECT_FALSE(init());
  ASSERT_EQ(sentRequests().size(), 1u);
  const std::string trace = zph::test::readTraceFile();
  ASSERT_NE(trace.find(zph::test::utf16leBytes(u"Initialise request sent successfully.")),
            std::string::npos);
  EXPECT_EQ(trace.find(zph::test::utf16leBytes(kPassword)), std::string::npos);
  EXPECT_EQ(trace.find(std::string("Directory#Pass1")), std::string::npos);
  zph::platform::set_clock(nullptr);
}

// Neither the directory password nor the key pair's private half goes back to the heap
// unwiped on the way to the request.
TEST_F(InitTest, TheDirectoryPasswordAndThePrivateKeyAreWiped) {
  storeUser();
  answerPolicies(true, publicBase64(serverPair()));
  UserDataRecords& user = load();
  const std::string password = u16le(kPassword);
  // Bytes of the private exponent: the modulus before it is in the public key as well.
  const std::string privateBytes = localPair().privateDer.substr(400, 64);
  {
    zph::test::FreedMemoryWatch passwordWatch(password.data(), password.size());
    zph::test::FreedMemoryWatch keyWatch(privateBytes.data(), privateBytes.size());
    EXPECT_FALSE(plugin_.init(user, &dialog_, kEvent));
    ASSERT_EQ(sentRequests().size(), 1u);
    EXPECT_GT(passwordWatch.blocksFreed(), 0u);
    EXPECT_EQ(passwordWatch.blocksHoldingPattern(), 0u);
    EXPECT_EQ(keyWatch.blocksHoldingPattern(), 0u);
  }
}

class LogonTest : public OsTokenTest {
 public:
  // The state after a successful init and the server's answer.
  void ready(const std::string& key = osKey()) {
    storeUser();
    ASSERT_FALSE(plugin().init(load(), &dialog_, kEvent));
    storeServerAnswer(localPair().publicDer, key);
  }
  OStokenPlugin& plugin() { return *plugin_; }
  bool logon() { return plugin().logon(load(), key_, wrapped_); }
  void expectRemoved() {
    EXPECT_EQ(column("Data"), "<no row>");
    EXPECT_FALSE(plugin().isAuthenticated());
  }
  void expectKept() {
    EXPECT_FALSE(column("Data").empty());
    EXPECT_NE(column("Data"), "<no row>");
    EXPECT_FALSE(column("KivComm").empty());
    EXPECT_FALSE(plugin().isAuthenticated());
    EXPECT_TRUE(key_.isEmpty());
  }
  std::unique_ptr<OStokenPlugin> plugin_ = std::make_unique<OStokenPlugin>();
  SecureBuffer key_;
  std::string wrapped_;
};

TEST_F(LogonTest, OpensTheServersKeyAndAuditsTheLogon) {
  ready();
  EXPECT_TRUE(logon());
  EXPECT_TRUE(key_.equals(osKey().data(), osKey().size()));
  EXPECT_EQ(wrapped_, "os-wrapped-keys");
  EXPECT_TRUE(plugin().isAuthenticated());
  bool reset = true;
  EXPECT_TRUE(plugin().isAuthenticated(load(), reset));
  EXPECT_FALSE(reset);
  const auto events = audited();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 20512);
  EXPECT_EQ(events[0].severity, 0);
  EXPECT_EQ(events[0].tokenType, u"3");
  EXPECT_EQ(events[0].directoryId, kId);
  plugin().keysUnloaded();
  EXPECT_FALSE(plugin().isAuthenticated(load(), reset));
  EXPECT_FALSE(reset);
}

TEST_F(LogonTest, ThePrivateKeyAndTheOsKeyAreWiped) {
  ready();
  UserDataRecords& user = load();
  const std::string privateBytes = localPair().privateDer.substr(400, 64);
  const std::string key = osKey();
  {
    zph::test::FreedMemoryWatch privateWatch(privateBytes.data(), privateBytes.size());
    zph::test::FreedMemoryWatch keyWatch(key.data(), key.size());
    ASSERT_TRUE(plugin().logon(user, key_, wrapped_));
    key_.clear();
    EXPECT_GT(privateWatch.blocksFreed(), 0u);
    EXPECT_EQ(privateWatch.blocksHoldingPattern(), 0u);
    EXPECT_EQ(keyWatch.blocksHoldingPattern(), 0u);
  }
}

TEST_F(LogonTest, WithoutDataThereIsNoLogonAndNothingIsRemoved) {
  storeUser();
  ASSERT_FALSE(plugin().init(load(), &dialog_, kEvent));
  EXPECT_FALSE(logon());
  EXPECT_FALSE(column("KivComm").empty());
  EXPECT_TRUE(audited().empty());
}

// A blob or Data that does not open can never open: the token's data is removed so that the
// next init sets it up again.
TEST_F(LogonTest, WhatDoesNotOpenIsRemoved) {
  struct Case {
    const char* name;
    std::function<void(LogonTest&)> arrange;
  };
  const Case cases[] = {
      {"a blob of another directory id",
       [](LogonTest& t) { t.setColumn("KivComm", protectFor(localPair().privateDer, kOtherId)); }},
      {"a blob of another identity",
       [](LogonTest& t) {
         zph::platform::set_setting("identity_sid", "S-1-5-21-7-7-7-1500");
         const std::string blob = protectFor(localPair().privateDer, kId);
         zph::platform::clear_setting("identity_sid");
         t.setColumn("KivComm", blob);
       }},
      {"a damaged blob",
       [](LogonTest& t) {
         std::string blob = t.column("KivComm");
         blob[blob.size() / 2] ^= 0x20;
         t.setColumn("KivComm", blob);
       }},
      {"Data under another public key",
       [](LogonTest& t) { t.storeServerAnswer(strangerPair().publicDer, osKey()); }},
      {"Data of 31 bytes",
       [](LogonTest& t) { t.storeServerAnswer(localPair().publicDer, osKey().substr(1)); }},
      {"Data of 33 bytes",
       [](LogonTest& t) { t.storeServerAnswer(localPair().publicDer, osKey() + "!"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    plugin_ = std::make_unique<OStokenPlugin>();
    ready();
    c.arrange(*this);
    EXPECT_FALSE(logon());
    expectRemoved();
    EXPECT_TRUE(key_.isEmpty());
    EXPECT_TRUE(audited().empty());
  }
}

// An outage says nothing about the token: the logon fails and the data stays for the next
// attempt. The Part-literal form removed the data on any failure.
TEST_F(LogonTest, AnOutageFailsTheLogonAndKeepsTheData) {
  struct Case {
    const char* name;
    std::function<void(LogonTest&)> arrange;
  };
  const Case cases[] = {
      {"unreadable key store",
       [](LogonTest& t) {
         const std::string keys = zph::platform::root() + "/dpapi";
         for (const auto& entry : std::filesystem::directory_iterator(keys)) {
           std::filesystem::remove(entry.path());
           std::filesystem::create_directory(entry.path());
         }
       }},
      {"crypto module that does not load",
       [](LogonTest& t) {
         (void)t;
         Crypto_lib::forget_module_for_testing();
         std::filesystem::remove_all(zph::platform::root() + "/C/Program Files/Varnok/Crypto");
       }},
      {"audit send that fails after the token opened",
       [](LogonTest& t) {
         t.plugin_ = std::make_unique<OStokenPlugin>(std::make_shared<FailingAudit>(20512));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    plugin_ = std::make_unique<OStokenPlugin>();
    ready();
    c.arrange(*this);
    EXPECT_FALSE(logon());
    expectKept();
    EXPECT_TRUE(wrapped_.empty());
  }
}

}  // namespace
}  // namespace ostoken_test
