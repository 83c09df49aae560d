#include "UserExchange.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "CardCertificate.h"
#include "CardRegistration.h"
#include "ServerTestSupport.h"

namespace zph::servertest {
namespace {

using server::ServerStore;
using server::UserExchange;

class UserExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.put_user(make_user(u"{id-1}", u"alice", 1000));
    store_.put_password(make_password(u"{id-1}", 11, 2000));
    store_.put_certificate(make_certificate(5, 3000));
    store_.put_smartcard(make_smartcard(u"{id-1}", 12, 5, 4000));
    store_.put_os_token(make_os_token(u"{id-1}", 13, 5000), server::SecretBytes("k", 1));
    store_.put_key_assignment(make_assignment(u"{id-1}", 21, u"{KEY-A}"));
    store_.put_key_assignment(make_assignment(u"{id-1}", 22, u"{KEY-B}"));
  }

  records::ZPHUserDataRecordsResponse ask(const records::ZPHUserTimestamps& item) {
    records::ZPHUserTimestampsList list;
    *list.add_items() = item;
    return exchange_.answer_user_list(list.SerializeAsString());
  }

  TempRoot root_;
  ServerStore store_;
  UserExchange exchange_{store_};
};

struct StampCase {
  const char* name;
  int64_t user, password, smartcard, certificate, os_token;  // -1: not reported
  const char* sent;    // letters of the records sent: U P S C O
  const char* wanted;  // letters of the records asked for: U P S C
};

records::ZPHUserTimestamps stamps_of(const StampCase& c) {
  records::ZPHUserTimestamps t;
  t.set_directoryid(u16(u"{id-1}"));
  t.set_usertstamp(c.user);
  if (c.password >= 0) t.set_passwordtstamp(c.password);
  if (c.smartcard >= 0) t.set_smartcardtstamp(c.smartcard);
  if (c.certificate >= 0) t.set_certificatetstamp(c.certificate);
  if (c.os_token >= 0) t.set_ostokentstamp(c.os_token);
  return t;
}

std::string sent_letters(const records::ZPHUserDataRecordsResponse& r) {
  if (r.records().items_size() == 0) return "";
  const auto& s = r.records().items(0);
  std::string out;
  if (s.has_user()) out += 'U';
  if (s.has_password()) out += 'P';
  if (s.has_smartcard()) out += 'S';
  if (s.has_certificate()) out += 'C';
  if (s.has_ostoken()) out += 'O';
  return out;
}

std::string wanted_letters(const records::ZPHUserDataRecordsResponse& r) {
  if (r.requests().items_size() == 0) return "";
  const auto& q = r.requests().items(0);
  std::string out;
  if (q.user()) out += 'U';
  if (q.password()) out += 'P';
  if (q.smartcard()) out += 'S';
  if (q.certificate()) out += 'C';
  return out;
}

TEST_F(UserExchangeTest, TimeStampsDecideWhatIsSentAndWhatIsAskedFor) {
  const StampCase cases[] = {
      {"in step", 1000, 2000, 4000, 3000, 5000, "", ""},
      {"client has nothing", 0, -1, -1, -1, -1, "UPSCO", ""},
      {"server newer everywhere", 999, 1999, 3999, 2999, 4999, "UPSCO", ""},
      {"client newer everywhere", 1001, 2001, 4001, 3001, 5001, "", "UPSC"},
      {"password newer on the client", 1000, 2500, 4000, 3000, 5000, "", "P"},
      {"mixed", 1000, 1500, 4500, 3000, -1, "PO", "S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ask(stamps_of(c));
    EXPECT_FALSE(r.has_errorcode());
    EXPECT_EQ(sent_letters(r), c.sent);
    EXPECT_EQ(wanted_letters(r), c.wanted);
  }
}

TEST_F(UserExchangeTest, EverySentRecordCarriesAllKeyAssignments) {
  // The client replaces its assignments with each record, so a record without them would
  // revoke the user's keys there.
  const auto r = ask(stamps_of({"", 1000, 1999, 4000, 3000, 5000, "", ""}));
  ASSERT_EQ(r.records().items_size(), 1);
  EXPECT_EQ(r.records().items(0).keyassignments_size(), 2);
  EXPECT_EQ(r.records().items(0).password().wrappedkeys(), "server-wrapped-keys");
}

TEST_F(UserExchangeTest, UnknownUsersAnswer9800) {
  records::ZPHUserTimestamps t;
  t.set_directoryid(u16(u"{nobody}"));
  t.set_usertstamp(5);
  const auto r = ask(t);
  EXPECT_EQ(r.errorcode(), server::kServerNoSuchUser);
  EXPECT_EQ(r.records().items_size(), 0);
  EXPECT_TRUE(r.has_records());
  EXPECT_TRUE(r.has_requests());
}

TEST_F(UserExchangeTest, SearchHintsFindTheUserForAClientWithoutItsId) {
  struct HintCase {
    const char* logon;
    const char* dn;
    const char* mail;
    bool found;
  };
  const HintCase cases[] = {
      {"DOM\\alice", nullptr, nullptr, true},
      {"", "CN=alice,DC=dom", nullptr, true},
      {"", nullptr, "alice@dom.example", true},
      {"OTHER\\alice", nullptr, nullptr, false},
      {"alice", nullptr, nullptr, false},
      {"DOM\\alice\xc3", nullptr, nullptr, false},  // not UTF-8
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.logon) + "|" + (c.dn ? c.dn : "") + "|" + (c.mail ? c.mail : ""));
    records::ZPHUserTimestamps t;
    t.set_directoryid("");
    t.set_usertstamp(0);
    t.mutable_searchhints()->set_logonname(c.logon);
    if (c.dn) t.mutable_searchhints()->set_userdn(c.dn);
    if (c.mail) t.mutable_searchhints()->set_mail(c.mail);
    const auto r = ask(t);
    if (c.found) {
      EXPECT_FALSE(r.has_errorcode());
      ASSERT_EQ(r.records().items_size(), 1);
      EXPECT_EQ(r.records().items(0).directoryid(), u16(u"{id-1}"));
      EXPECT_EQ(sent_letters(r), "UPSCO");
    } else {
      EXPECT_EQ(r.errorcode(), server::kServerNoSuchUser);
    }
  }
}

TEST_F(UserExchangeTest, AnUnparsableListIsAnError) {
  const auto r = exchange_.answer_user_list("\xff\xff\xff");
  EXPECT_EQ(r.errorcode(), server::kServerErrorBase);
}

TEST_F(UserExchangeTest, UpdatesWriteNewerRecordsAndKeepTheServersWrappedKeys) {
  records::ZPHUserSyncRecordList list;
  auto* r = list.add_items();
  r->set_directoryid(u16(u"{id-1}"));
  *r->mutable_user() = make_user(u"{id-1}", u"alice-renamed", 1500);
  auto password = make_password(u"{id-1}", 11, 2500);
  password.clear_wrappedkeys();  // the client never sends them
  password.set_failedattempts(2);
  *r->mutable_password() = password;
  auto smartcard = make_smartcard(u"{id-1}", 12, 5, 3999);  // older: ignored
  smartcard.set_failedattempts(9);
  *r->mutable_smartcard() = smartcard;

  EXPECT_EQ(exchange_.accept_updates(list.SerializeAsString()), 2);
  EXPECT_EQ(store_.user(u16(u"{id-1}"))->samaccountname(), u16(u"alice-renamed"));
  const auto stored = store_.password(u16(u"{id-1}"));
  EXPECT_EQ(stored->failedattempts(), 2);
  EXPECT_EQ(stored->tstamp(), 2500);
  EXPECT_EQ(stored->wrappedkeys(), "server-wrapped-keys");
  EXPECT_EQ(store_.smartcard(u16(u"{id-1}"))->failedattempts(), 0);
  EXPECT_EQ(store_.key_assignments(u16(u"{id-1}")).size(), 2u);
}

TEST_F(UserExchangeTest, UpdatesOfUnknownUsersOrForeignTokensAreIgnored) {
  records::ZPHUserSyncRecordList list;
  auto* stranger = list.add_items();
  stranger->set_directoryid(u16(u"{nobody}"));
  *stranger->mutable_user() = make_user(u"{nobody}", u"mallory", 9999);
  auto* r = list.add_items();
  r->set_directoryid(u16(u"{id-1}"));
  *r->mutable_password() = make_password(u"{id-1}", 99, 9999);  // not the user's token id
  EXPECT_EQ(exchange_.accept_updates(list.SerializeAsString()), 0);
  EXPECT_FALSE(store_.user(u16(u"{nobody}")));
  EXPECT_EQ(store_.password(u16(u"{id-1}"))->tstamp(), 2000);
}

// A self-signed certificate's DER.
std::string make_certificate_der() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Card Issuer"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

TEST_F(UserExchangeTest, SmartcardRegistrationBindsTheCardsCertificate) {
  records::ZPHInitSmartcardRequest request;
  request.set_logonname(u16(u"DOM\\alice"));
  request.set_certificate(make_certificate_der());
  // Only a card registered for the user is sealed to, with the token's key held here.
  const std::string key(32, '\x21');
  store_.put_intermediate_key(u16(u"{id-1}"), 2, server::SecretBytes(key.data(), key.size()));
  const server::CardCertificate card(request.certificate());
  store_.register_certificate(u16(u"{id-1}"),
                              server::put_card_certificate(store_, card, u16(u"1.0")));
  const auto r = *exchange_.init_smartcard(request.SerializeAsString());
  ASSERT_FALSE(r.has_errorcode()) << r.errortext();
  ASSERT_EQ(r.records().items_size(), 1);
  const auto& record = r.records().items(0);
  EXPECT_EQ(record.certificate().certificate(), request.certificate());
  EXPECT_EQ(record.certificate().issuer(), u16(u"CN=Card Issuer"));
  EXPECT_EQ(record.certificate().serialnumber(), u16(u"1234"));
  EXPECT_EQ(record.smartcard().certid(), record.certificate().certid());
  EXPECT_NE(record.certificate().certid(), 5);
  EXPECT_GT(record.smartcard().tstamp(), 4000);
  EXPECT_EQ(record.keyassignments_size(), 2);
  EXPECT_EQ(store_.user_certificate(u16(u"{id-1}"))->certificate(), request.certificate());

  // The same card again keeps its certificate row.
  const auto again = *exchange_.init_smartcard(request.SerializeAsString());
  EXPECT_EQ(again.records().items(0).certificate().certid(), record.certificate().certid());
  EXPECT_GT(again.records().items(0).certificate().tstamp(), record.certificate().tstamp() - 1);
}

TEST_F(UserExchangeTest, SmartcardRegistrationErrors) {
  store_.put_user(make_user(u"{id-2}", u"bob", 1000));  // no smartcard token
  struct Case {
    std::u16string logon;
    bool good_certificate;
    int32_t code;
  };
  const Case cases[] = {
      {u"DOM\\nobody", true, server::kServerNoSuchUser},
      {u"alice", true, server::kServerNoSuchUser},
      {u"DOM\\alice", false, server::kServerErrorBase},
      {u"DOM\\bob", true, server::kServerErrorBase},
  };
  for (const auto& c : cases) {
    records::ZPHInitSmartcardRequest request;
    request.set_logonname(u16(c.logon));
    request.set_certificate(c.good_certificate ? make_certificate_der() : std::string("not der"));
    const auto r = *exchange_.init_smartcard(request.SerializeAsString());
    EXPECT_EQ(r.errorcode(), c.code);
    EXPECT_EQ(r.records().items_size(), 0);
  }
}

}  // namespace
}  // namespace zph::servertest
