// zph-admin's smartcard commands, checked by the client's side: the card envelope opened with
// the card's key and the client's card helper, the recovery data loaded and opened by the
// client's own recovery record and password token, and the keys of either loaded into the
// vault by the key manager.
#include <gtest/gtest.h>

#include <cstdio>

#include "CardRegistration.h"
#include "ServerAdminFixture.h"
#include "UserExchange.h"
#include "WrappedKeyList.h"
#include "auth/Smartcard/TokenScHelper.h"
#include "authprovider/SmartcardRecoveryData.h"
#include "base/ExceptionStack.h"
#include "unit/server/CardTestSupport.h"

namespace zph::serveradmin::test {
namespace {

using servertest::CardSpec;
using servertest::make_card;
using servertest::open_with_card;
using servertest::TestCard;
namespace pwproto = com::varnok::zph::protocolBuffers;

constexpr int32_t kSmartcard = 2;

class SmartcardAdminTest : public ServerAdminTest {
 protected:
  std::string user(const std::string& account) {
    return create(account, {"--password-file", write_file(account + "-pw", account + "-pass")});
  }

  records::ZPHSmartcardPKITokenRecord card_token(const std::string& id) {
    auto t = store_->smartcard(u16(id));
    EXPECT_TRUE(t.has_value());
    return t.value_or(records::ZPHSmartcardPKITokenRecord());
  }

  std::string card_file(const std::string& name, const TestCard& card, bool pem) {
    return write_file(name, pem ? card.pem : card.der);
  }

  // What the card token leaves the control after the card opened the envelope.
  static SecureBuffer card_key(const TestCard& card, const records::ZPHSmartcardPKITokenRecord& t) {
    const std::string payload = open_with_card(card, t.authdata());
    SecureBuffer key;
    vyr::zph::auth::TokenScHelper(nullptr).stripPayloadHeader(
        SecureBuffer(payload.data(), payload.size()), key);
    return key;
  }

  // The recovery record as the client loads it from RecoveryData.
  static vyr::zph::authprovider::SmartcardRecoveryData recovery_record(
      const records::ZPHSmartcardPKITokenRecord& t) {
    pwproto::SmartcardRecoveryData message;
    EXPECT_TRUE(message.ParseFromString(t.recoverydata()));
    EXPECT_TRUE(message.IsInitialized());
    vyr::zph::authprovider::SmartcardRecoveryData record;
    record.fromProtobuf(message);
    return record;
  }

  static SecureBuffer recovery_key(const records::ZPHSmartcardPKITokenRecord& t,
                                   const char16_t* password) {
    SecureBuffer key;
    vyr::zph::auth::TokenPassword(vyr::zph::auth::TokenParams{})
        .unwrap(QL_string(password), recovery_record(t).getEnvelope(), key);
    return key;
  }

  std::map<std::string, VaultKey> load(SecureBuffer key, const std::string& wrapped) {
    EXPECT_TRUE(manager_.unloadAllKeys());
    EXPECT_EQ(key.size(), 32u);
    EXPECT_TRUE(manager_.loadKeys(key, wrapped, kSmartcard));
    return vault_contents();
  }

  records::ZPHInitSmartcardResponse register_card(const std::string& account,
                                                  const TestCard& card) {
    records::ZPHInitSmartcardRequest request;
    request.set_logonname(u16("DOM\\" + account));
    request.set_certificate(card.der);
    auto r = server::UserExchange(*store_).init_smartcard(request.SerializeAsString());
    EXPECT_TRUE(r.has_value());
    return r.value_or(records::ZPHInitSmartcardResponse());
  }
};

// The road of a new card: a token waiting for its card, the card's certificate registered,
// the card's registration, then the keys under the key the card opens.
TEST_F(SmartcardAdminTest, ATokenWaitsForItsCardAndTheCardOpensItsKeys) {
  const std::string id = user("alice");
  ASSERT_EQ(run({"smartcard-token", "--user", id}), 0) << err_.str();
  const auto waiting = card_token(id);
  EXPECT_EQ(waiting.state(), 1);
  EXPECT_TRUE(waiting.authdata().empty());
  EXPECT_EQ(waiting.certid(), 0);
  EXPECT_TRUE(store_->intermediate_key(u16(id), kSmartcard));
  EXPECT_EQ(run({"smartcard-token", "--user", id}), 1);
  EXPECT_NE(err_.str().find("has a smartcard token"), std::string::npos);

  const std::string a = assign(id, {"--token", "smartcard"});
  const std::string b = assign(id, {"--token", "smartcard", "--user-key"});
  for (const int bits : {1024, 2048}) {
    SCOPED_TRACE(bits);
    const TestCard card = make_card({bits, 0x100 + bits, {"alice@dom.example"}, 0});
    ASSERT_EQ(
        run({"register-card", "--user", id, "--certificate", card_file("card.pem", card, true)}), 0)
        << err_.str();
    const auto r = register_card("alice", card);
    ASSERT_FALSE(r.has_errorcode()) << r.errortext();
    const auto sealed = r.records().items(0).smartcard();
    EXPECT_EQ(sealed.state(), 2);
    const auto vault = load(card_key(card, sealed), sealed.wrappedkeys());
    ASSERT_EQ(vault.size(), 2u);
    EXPECT_EQ(vault.at(a).secret.size(), 32u);
    EXPECT_EQ(vault.at(a).context, u"2");
    EXPECT_EQ(vault.count(b), 1u);
  }
  ASSERT_EQ(run({"show", id}), 0);
  EXPECT_NE(out_.str().find("smartcard "), std::string::npos);
  EXPECT_NE(out_.str().find(" state 2 "), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find(" sealed"), std::string::npos);
  EXPECT_NE(out_.str().find("registered-card "), std::string::npos);
}

TEST_F(SmartcardAdminTest, ATokenSealedToACardAtOnce) {
  const std::string id = user("bob");
  const TestCard card = make_card({2048, 0x201, {"bob@dom.example"}, 0});
  ASSERT_EQ(
      run({"smartcard-token", "--user", id, "--certificate", card_file("card.der", card, false)}),
      0)
      << err_.str();
  const auto t = card_token(id);
  EXPECT_EQ(t.state(), 2);
  ASSERT_TRUE(store_->user_certificate(u16(id)));
  EXPECT_EQ(store_->user_certificate(u16(id))->certificate(), card.der);
  EXPECT_EQ(store_->registered_certificates(u16(id)).size(), 1u);
  const std::string key = assign(id, {"--token", "smartcard"});
  EXPECT_EQ(load(card_key(card, t), card_token(id).wrappedkeys()).count(key), 1u);
  // A key the password token holds keeps its secret on the card.
  const std::string shared = assign(id);
  EXPECT_EQ(assign(id, {"--token", "smartcard", "--key-id", shared}), shared);
  const auto by_card = load(card_key(card, t), card_token(id).wrappedkeys());
  EXPECT_EQ(by_card.at(shared).secret, logon(token(id), u"bob-pass").at(shared).secret);
}

TEST_F(SmartcardAdminTest, RecoveryForABlockedCard) {
  const std::string id = user("carol");
  const TestCard card = make_card({1024, 0x301, {"carol@dom.example"}, 0});
  ASSERT_EQ(
      run({"smartcard-token", "--user", id, "--certificate", card_file("card.der", card, false)}),
      0);
  const std::string a = assign(id, {"--token", "smartcard", "--name", "Card A"});
  const std::string b = assign(id, {"--token", "smartcard"});
  auto blocked = card_token(id);
  blocked.set_state(5);  // the PIN blocked, as the client reports it
  store_->put_smartcard(blocked);
  const auto by_card = load(card_key(card, blocked), blocked.wrappedkeys());

  const int64_t before = server::now_millis();
  ASSERT_EQ(run({"issue-recovery", "--user", id, "--password-file", write_file("rp", "Rec-0v3ry\n"),
                 "--exp-days", "5", "--warn-days", "1", "--exp-attempts", "3"}),
            0)
      << err_.str();
  EXPECT_EQ(out_.str().find("Rec-0v3ry"), std::string::npos);
  const auto t = card_token(id);
  EXPECT_EQ(t.state(), 4);
  EXPECT_GT(t.tstamp(), blocked.tstamp());
  EXPECT_EQ(t.useraction() & 1, 0);
  EXPECT_EQ(t.wrappedkeys(), blocked.wrappedkeys());
  EXPECT_EQ(t.authdata(), blocked.authdata());

  const auto record = recovery_record(t);
  ASSERT_TRUE(record.isInitialised());
  EXPECT_EQ(record.getExpDays(), 5);
  EXPECT_EQ(record.getWarnDays(), 1);
  EXPECT_EQ(record.getExpAttempts(), 3);
  EXPECT_EQ(record.getFailedAttempts(), 0);
  EXPECT_EQ(record.getUsedAttempts(), 0);
  EXPECT_GE(record.getRecoveryTokenCreationTime(), before);
  EXPECT_LE(record.getRecoveryTokenCreationTime(), server::now_millis());
  EXPECT_NE(record.getLastChanged(), 0);
  EXPECT_NO_THROW(record.toProtobuf());  // the client rewrites it at every counted attempt

  // The recovery password opens its own key, which opens the same keys; the card still opens
  // its own.
  const SecureBuffer rkey = recovery_key(t, u"Rec-0v3ry");
  EXPECT_NE(rkey, card_key(card, t));
  const auto by_recovery = load(rkey, t.rwrappedkeys());
  ASSERT_EQ(by_recovery.size(), 2u);
  EXPECT_EQ(by_recovery.at(a).secret, by_card.at(a).secret);
  EXPECT_EQ(by_recovery.at(a).name, u"Card A");
  EXPECT_EQ(by_recovery.at(b).secret, by_card.at(b).secret);
  EXPECT_EQ(load(card_key(card, t), t.wrappedkeys()).size(), 2u);
  EXPECT_THROW(recovery_key(t, u"Rec-0v3ry!"), vyr::zph::base::ExceptionStack);

  // Keys assigned and revoked meanwhile follow in both lists.
  const std::string c = assign(id, {"--token", "smartcard"});
  ASSERT_EQ(run({"revoke-key", "--user", id, "--key-id", a, "--token", "smartcard"}), 0)
      << err_.str();
  const auto now = card_token(id);
  const auto recovered = load(rkey, now.rwrappedkeys());
  EXPECT_EQ(recovered.size(), 2u);
  EXPECT_EQ(recovered.count(c), 1u);
  EXPECT_EQ(recovered.count(a), 0u);
  EXPECT_EQ(load(card_key(card, now), now.wrappedkeys()).at(c).secret, recovered.at(c).secret);

  // A card registration during the recovery keeps State 4.
  const auto r = register_card("carol", card);
  ASSERT_FALSE(r.has_errorcode()) << r.errortext();
  EXPECT_EQ(card_token(id).state(), 4);
  EXPECT_EQ(card_token(id).recoverydata(), now.recoverydata());
}

TEST_F(SmartcardAdminTest, RecoveryDefaultsAndAChangeRequired) {
  const std::string id = user("dave");
  ASSERT_EQ(run({"smartcard-token", "--user", id}), 0);
  ASSERT_EQ(run({"issue-recovery", "--user", id, "--password-file", write_file("rp", "dave-rec"),
                 "--change-required"}),
            0)
      << err_.str();
  const auto t = card_token(id);
  EXPECT_EQ(t.useraction() & 1, 1);
  const auto record = recovery_record(t);
  EXPECT_EQ(record.getExpDays(), 14);
  EXPECT_EQ(record.getWarnDays(), 3);
  EXPECT_EQ(record.getExpAttempts(), 10);
  EXPECT_EQ(recovery_key(t, u"dave-rec").size(), 32u);
  EXPECT_EQ(server::WrappedKeyList::parse(t.rwrappedkeys()).message().key_size(), 0);
}

TEST_F(SmartcardAdminTest, RegistrationAnswersAreSetPerUser) {
  const std::string id = user("erin");
  const TestCard card = make_card({1024, 0x401, {"erin@dom.example"}, 0});
  ASSERT_EQ(
      run({"smartcard-token", "--user", id, "--certificate", card_file("card.der", card, false)}),
      0);
  ASSERT_EQ(run({"registration-answer", "--user", id, "--refuse", "10010"}), 0) << err_.str();
  EXPECT_EQ(register_card("erin", card).errorcode(), 10010);
  ASSERT_EQ(run({"show", id}), 0);
  EXPECT_NE(out_.str().find("registration-answer refuse 10010"), std::string::npos);
  ASSERT_EQ(run({"registration-answer", "--user", id, "--no-answer"}), 0);
  records::ZPHInitSmartcardRequest request;
  request.set_logonname(u16("DOM\\erin"));
  request.set_certificate(card.der);
  EXPECT_FALSE(server::UserExchange(*store_).init_smartcard(request.SerializeAsString()));
  ASSERT_EQ(run({"registration-answer", "--user", id, "--normal"}), 0);
  EXPECT_FALSE(register_card("erin", card).has_errorcode());
}

TEST_F(SmartcardAdminTest, BadSmartcardCommandsChangeNothing) {
  const std::string id = user("frank");
  const std::string other = user("gina");
  const TestCard card = make_card({1024, 0x501, {"frank@dom.example"}, 0});
  const std::string der = card_file("card.der", card, false);
  ASSERT_EQ(run({"register-card", "--user", other, "--certificate", der}), 0);
  const std::string ec = card_file("ec.der", make_card({0, 0x502, {}, 0}), false);
  const std::string junk = write_file("junk", "not a certificate");
  const std::string rp = write_file("rp", "rec-pass");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"card of another user",
       {"register-card", "--user", id, "--certificate", der},
       1,
       "another user"},
      {"not a certificate",
       {"register-card", "--user", id, "--certificate", junk},
       1,
       "not one DER certificate"},
      {"no certificate file",
       {"register-card", "--user", id, "--certificate", "/no/such"},
       1,
       "cannot read"},
      {"register without certificate", {"register-card", "--user", id}, 2, "--certificate F"},
      {"an EC card", {"register-card", "--user", id, "--certificate", ec}, 1, "no RSA key"},
      {"register for nobody",
       {"register-card", "--user", "{nobody}", "--certificate", ec},
       1,
       "no such user"},
      {"token sealed to an EC key",
       {"smartcard-token", "--user", id, "--certificate", ec},
       1,
       "no RSA key"},
      {"token for nobody", {"smartcard-token", "--user", "{nobody}"}, 1, "no such user"},
      {"recovery without token",
       {"issue-recovery", "--user", id, "--password-file", rp},
       1,
       "no smartcard token"},
      {"recovery without password", {"issue-recovery", "--user", id}, 2, "--password-file F"},
      {"recovery password on the command line",
       {"issue-recovery", "--user", id, "--password", "x"},
       2,
       "unknown option: --password"},
      {"negative days",
       {"issue-recovery", "--user", id, "--password-file", rp, "--exp-days", "-1"},
       2,
       "counts from 0"},
      {"days not a number",
       {"issue-recovery", "--user", id, "--password-file", rp, "--warn-days", "3d"},
       2,
       "counts from 0"},
      {"attempts beyond int32",
       {"issue-recovery", "--user", id, "--password-file", rp, "--exp-attempts", "2147483648"},
       2,
       "counts from 0"},
      {"unknown refusal code",
       {"registration-answer", "--user", id, "--refuse", "9001"},
       2,
       "--refuse takes"},
      {"two answers",
       {"registration-answer", "--user", id, "--normal", "--no-answer"},
       2,
       "give one of"},
      {"no answer given", {"registration-answer", "--user", id}, 2, "give one of"},
      {"answer for nobody",
       {"registration-answer", "--user", "{nobody}", "--normal"},
       1,
       "no such user"},
      {"key for a missing smartcard token",
       {"assign-key", "--user", id, "--token", "smartcard"},
       1,
       "no smartcard token"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), c.code) << c.name << ": " << err_.str();
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << c.name << ": " << err_.str();
  }
  EXPECT_FALSE(store_->smartcard(u16(id)));
  EXPECT_TRUE(store_->registered_certificates(u16(id)).empty());
  EXPECT_EQ(store_->registration_answer(u16(id)).mode,
            server::ServerStore::RegistrationAnswer::Mode::Normal);
  EXPECT_TRUE(store_->key_assignments(u16(id)).empty());
}

// The tool itself, as a script drives it: the recovery password piped on stdin.
TEST_F(SmartcardAdminTest, TheToolReadsTheRecoveryPasswordFromStdin) {
  const std::string id = user("hugo");
  ASSERT_EQ(run({"smartcard-token", "--user", id}), 0);
  const std::string command = std::string(ZPH_ADMIN_PATH) + " issue-recovery --user '" + id +
                              "' --password-file - --exp-attempts 2 2>&1";
  FILE* tool = ::popen(command.c_str(), "w");
  ASSERT_NE(tool, nullptr);
  std::fputs("hugo-recovery\n", tool);
  ASSERT_EQ(::pclose(tool), 0);
  const auto t = card_token(id);
  EXPECT_EQ(t.state(), 4);
  EXPECT_EQ(recovery_record(t).getExpAttempts(), 2);
  EXPECT_EQ(recovery_key(t, u"hugo-recovery").size(), 32u);
}

}  // namespace
}  // namespace zph::serveradmin::test
