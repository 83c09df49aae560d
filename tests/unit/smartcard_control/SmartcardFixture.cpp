/*
 * Plays the card, the management server and the PIN dialog for the control under test, and
 * prepares the CA and the stored user they need. SetUp must run first, since it installs the clock
 * and trusts the CA; storeUserWithCard then seals the key for the card, stores the row and loads
 * it into control_. During a logon the control makes a CardToken, which unwraps the key, and where
 * a registration is needed a ServerRequests, which rewrites the stored row. Both work on the
 * fixture's Card and Server, so a test steers them through those structs and reads there what they
 * were asked.
 */
#include "SmartcardFixture.h"

#include <chrono>

#include "base/Certificates/Certificate.h"
#include "base/Context.h"
#include "base/Exceptions.h"
#include "platform/cert_stores.h"
#include "platform/threads.h"
#include "proto/UserProtocolBuffer.pb.h"
#include "user/User.h"
#include "user/UserService.h"

namespace smartcard_test {

using password_test::kDirectoryId;
namespace upb = vyr::zph::user::proto;

namespace {

// XOR with one mask undoes itself, so sealFor and unwrap can share it: 0x01 is sealed as 0x5B, and
// 0x5B opens as 0x01. Both must use the same value or the unwrapped key is wrong.
constexpr uint8_t kCardKeyMask = 0x5A;

// Keeps no state of its own: PIN, block and certificate are read from the shared Card at each
// call, so tokens made one after another behave as one card. The Card and the context are not
// owned and must outlive the token.
class CardToken : public vyr::zph::auth::ITokenScPki {
 public:
  CardToken(Card& card, vyr::zph::base::Context* context) : m_card(card), m_context(context) {}
  int getType() override { return 1; }
  int getVersion() override { return 1; }
  // Throws so that a test in which the control tries to wrap with the card fails visibly.
  void wrap(const QL_string&, const SecureBuffer&, SecureBuffer&) override {
    throw vyr::zph::base::NotImplemented("The card does not wrap", ZPH_FILE, __LINE__);
  }
  using ITokenScPki::unwrap;
  // Reads the envelope as 20 header bytes, a 4-byte key reference, the sealed body and a 4-byte
  // tail. A 32-byte key thus needs 24 + 32 + 4 = 60 bytes. The PIN is checked before the length,
  // so a wrong PIN wins over a short envelope.
  void unwrap(const QL_string& pin, SecureBuffer& envelope, SecureBuffer& data) override {
    checkPin(pin);
    if (envelope.size() < 24)
      throw vyr::zph::auth::ScHelperEnvInvalid("Short envelope", ZPH_FILE, __LINE__);
    SecureBuffer key;
    // The subtraction is guarded because size_t would wrap around for 24 to 27 bytes; such an
    // envelope gives an empty key instead.
    key.resize(envelope.size() >= 28 ? envelope.size() - 28 : 0, false);
    for (size_t i = 0; i < key.size(); ++i)
      key.at(i) = static_cast<uint8_t>(envelope.at(24 + i) ^ kCardKeyMask);
    // Writes the card's key number into the caller's envelope, lowest byte first, so 3 becomes 03
    // 00 00 00. The control takes the reference to store from here.
    for (int i = 0; i < 4; ++i)
      envelope.at(20 + i) = static_cast<uint8_t>(m_card.keyReference >> (8 * i));
    // Set only after the PIN and length checks have passed, so a failed unwrap gives the context
    // no reader name.
    m_context->setReaderName(m_card.readerName);
    data = std::move(key);
  }
  void getCertificate(const QL_string& pin, SecureBuffer& der) override {
    // The flag is taken from the context at the moment of the read and noted before anything can
    // throw, so failed reads are listed too.
    const bool silent = m_context->getSettings().silent;
    m_card.silentReads.push_back(silent);
    // A certificate read verifies the PIN on its own: the card's failure comes unwrapped.
    if (!silent) {
      // A blocked card fails before the PIN is compared, so even the right PIN reports the block.
      if (m_card.blocked)
        throw vyr::zph::auth::SmartcardPinBlocked("PIN blocked", ZPH_FILE, __LINE__);
      if (pin.wstr() == nullptr || m_card.pin != pin.wstr())
        throw vyr::zph::auth::SmartcardInvalidPin("Wrong PIN", ZPH_FILE, __LINE__);
    }
    // Comes after the PIN check, so a read that is not silent reports a wrong PIN first, even when
    // the card holds no certificate.
    if (m_card.certificate.empty())
      throw vyr::zph::auth::SmartcardFileNotFound("No certificate", ZPH_FILE, __LINE__);
    der = SecureBuffer(m_card.certificate.data(), m_card.certificate.size());
  }
  bool changePin(const QL_string& oldPin, const QL_string& newPin) override {
    // Noted before the PIN check, so a change refused for a wrong current PIN also leaves its
    // entry.
    m_card.changes.push_back(newPin.wstr());
    checkPin(oldPin);
    // With changeAnswer off, the card refuses without an exception: the call returns false and the
    // old PIN stays valid.
    if (m_card.changeAnswer) m_card.pin = newPin.wstr();
    return m_card.changeAnswer;
  }

 private:
  // Used by unwrap and changePin. The PIN error is nested in a SmartcardDecryptionFailed, so a
  // caller has to look at the cause to tell a wrong PIN from a blocked one; getCertificate throws
  // the same errors without that wrapper.
  void checkPin(const QL_string& pin) {
    if (m_card.blocked) {
      vyr::zph::auth::SmartcardPinBlocked cause("PIN blocked", ZPH_FILE, __LINE__);
      throw vyr::zph::auth::SmartcardDecryptionFailed(cause, "Decryption failed", ZPH_FILE,
                                                      __LINE__);
    }
    if (pin.wstr() == nullptr || m_card.pin != pin.wstr()) {
      vyr::zph::auth::SmartcardInvalidPin cause("Wrong PIN", ZPH_FILE, __LINE__);
      throw vyr::zph::auth::SmartcardDecryptionFailed(cause, "Decryption failed", ZPH_FILE,
                                                      __LINE__);
    }
  }

  Card& m_card;
  vyr::zph::base::Context* m_context;
};

// Writes the server's answer through the caller's service, as the request's worker does.
class ServerRequests : public vyr::zph::authprovider::UserSvrRequests {
 public:
  // The service is handed to the base class and also kept here, because the answer is written
  // through it; it is not owned and must outlive the request.
  ServerRequests(vyr::zph::user::UserService* service, Card& card, Server& server)
      : UserSvrRequests(service), m_service(service), m_card(card), m_server(server) {}
  bool initialise_sc_wait(const std::string& payload, unsigned timeoutMs) override {
    // The request is noted before the mode is looked at, so silent and refusing servers leave a
    // trace as well.
    m_server.payloads.push_back(payload);
    m_server.timeouts.push_back(timeoutMs);
    if (m_server.mode == Server::kSilent) {
      // No answer: the wait ends on the clock.
      Sleep(timeoutMs);
      return false;
    }
    // A refusal is an exception that carries the server's code, while a missing answer is a plain
    // false; the control has to handle both.
    if (m_server.mode == Server::kRefuses)
      throw vyr::zph::authprovider::ServerException("Refused", ZPH_FILE, __LINE__,
                                                    m_server.refusal);
    upb::ZPHInitSmartcardRequest request;
    if (!request.ParseFromString(payload)) return false;
    // Loads the stored user rather than the control's cached one, and changes its first smartcard
    // row; at(0) throws if there is none.
    auto user = m_service->loadUser(kDirectoryId, 3, vyr::zph::user::Sync_None, nullptr);
    vyr::zph::user::SmartcardPki& row = user->smartcards.at(0);
    row.certificate.CertificateDer = request.certificate();
    row.State = m_server.registeredState;
    // Builds new token data instead of editing the old, so the row holds no key reference until a
    // later unwrap supplies one.
    upb::SmartcardPKIData data;
    data.set_tokenvalue(1);
    data.set_headerword1(1);
    data.set_headerword2(2);
    data.set_headerword3(3);
    data.set_headerword4(4);
    data.set_envelopedata(sealFor(m_card.ikey));
    row.AuthData = data.SerializeAsString();
    // Has to be stored before returning true, since the caller can only pick up the registered row
    // from the store.
    m_service->storeUser(user, true);
    return true;
  }

 private:
  vyr::zph::user::UserService* m_service;
  Card& m_card;
  Server& m_server;
};

}  // namespace

// Makes the body alone, as long as the key; the header words are set beside it in the token data.
std::string sealFor(const SecureBuffer& ikey) {
  std::string body;
  for (size_t i = 0; i < ikey.size(); ++i)
    body.push_back(static_cast<char>(ikey.at(i) ^ kCardKeyMask));
  return body;
}

// The token gets the control's own context, which is how the silent flag reaches the card and the
// reader's name comes back.
std::unique_ptr<vyr::zph::auth::ITokenScPki> TestSmartcardControl::makeCardToken() {
  return std::make_unique<CardToken>(m_card, context());
}

std::unique_ptr<vyr::zph::authprovider::UserSvrRequests> TestSmartcardControl::makeServerRequests(
    vyr::zph::user::UserService* service) {
  return std::make_unique<ServerRequests>(service, m_card, m_server);
}

// Takes the next queued answer and keeps it for getChangePinResult, so the two must be called in
// this order. An empty queue gives result 1, a cancel, which also ends a control that keeps
// asking. The return value is true in both cases.
bool CardUi::changePin(vyr::zph::authprovider::UserDataControl*) {
  calls.push_back("changePin");
  if (answers.empty()) {
    m_pin = {1, u"", u""};
  } else {
    m_pin = answers.front();
    answers.pop_front();
  }
  return true;
}

// On a cancel both PIN outputs are left as the caller had them, so the result must be looked at
// first.
void CardUi::getChangePinResult(int& result, QL_string& fresh, QL_string& confirmation) {
  result = m_pin.result;
  if (result != 0) return;
  fresh = m_pin.fresh.c_str();
  confirmation = m_pin.confirmation.c_str();
}

void SmartcardFixture::SetUp() {
  PasswordFixture::SetUp();
  // The certificates are made for the real time of day, and the chain engine checks them at
  // the clock's.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Replaces the clock set up by the base fixture. The same pointer is kept in clock_, so a test
  // that advances it moves the time the code under test sees.
  clock_ = std::make_shared<zph::platform::FakeClock>(1000000, now);
  zph::platform::set_clock(clock_);
  zph::test::CertProfile profile;
  profile.commonName = "Corp Card CA";
  profile.ca = true;
  profile.keyUsage =
      vyr::zph::base::Certificate::kKeyCertSign | vyr::zph::base::Certificate::kCrlSign;
  // Valid from 30 days before now to 3650 days after, so the few seconds or minutes by which tests
  // move the clock cannot make the CA expire.
  profile.notBeforeOffset = -30 * 86400;
  profile.notAfterOffset = 3650 * 86400;
  ca_ = zph::test::makeCertificate(profile);
  const std::vector<uint8_t> der = ca_.der();
  // A fatal failure in SetUp makes the test framework skip the test body, so no test runs without
  // the trusted CA.
  ASSERT_TRUE(zph::platform::add_trusted_ca(der.data(), der.size()));
  // The server double seals this key when it registers a card, so a logon after a registration
  // yields the same ikey_ as one with the row stored at the start.
  card_.ikey = ikey_;
}

// Certificates made here differ in serial and issuer but share name and address, so a test can
// vary one property at a time. A self-made one gets no issuer and so does not chain to the trusted
// CA.
zph::test::TestCert SmartcardFixture::cardCertificate(int64_t serial, bool selfMade) {
  zph::test::CertProfile profile;
  profile.commonName = "jdoe";
  profile.serial = serial;
  profile.emails = {"jdoe@corp.example"};
  profile.keyUsage = vyr::zph::base::Certificate::kDigitalSignature |
                     vyr::zph::base::Certificate::kKeyEncipherment;
  return zph::test::makeCertificate(profile, selfMade ? nullptr : &ca_);
}

// The user is written through a separate service and then loaded, so control_ and the store start
// out equal and a later difference is the control's doing.
void SmartcardFixture::storeUserWithCard(int state, const zph::test::TestCert& stored,
                                         int failedAttempts, const std::string& recoveryData) {
  vyr::zph::user::User user;
  user.DirectoryId = kDirectoryId;
  user.SamAccountName = u"jdoe";
  user.UserInternalNetBiosServerID = u"CORP";
  user.UserDN = u"CN=jdoe,OU=Staff,DC=corp,DC=example";
  user.Mail = u"jdoe@corp.example";
  user.DisplayName = u"jdoe";
  user.setVersion(u"1.0");
  vyr::zph::user::SmartcardPki row;
  row.AutoId = 51;
  row.DirectoryId = kDirectoryId;
  upb::SmartcardPKIData data;
  data.set_tokenvalue(1);
  data.set_headerword1(1);
  data.set_headerword2(2);
  data.set_headerword3(3);
  data.set_headerword4(4);
  // No key reference is set, so the first successful logon has one to add.
  data.set_envelopedata(sealFor(ikey_));
  row.AuthData = data.SerializeAsString();
  row.RecoveryData = recoveryData;
  row.WrappedKeys = "card keys";
  row.RWrappedKeys = "recovery keys";
  row.State = state;
  row.FailedAttempts = failedAttempts;
  // The row and its certificate carry the same CertId, here and below; change the two together.
  row.CertId = 61;
  row.setVersion(u"1.0");
  row.certificate.CertId = 61;
  // Issuer and serial number are fixed texts whichever certificate is passed in; the DER bytes are
  // what differs between tests.
  row.certificate.Issuer = u"CN=Corp Card CA";
  row.certificate.SerialNumber = u"01";
  const std::vector<uint8_t> der = stored.der();
  row.certificate.CertificateDer.assign(der.begin(), der.end());
  row.certificate.CRL = false;
  row.certificate.setVersion(u"1.0");
  user.smartcards.push_back(row);
  vyr::zph::user::UserService service(std::make_shared<vyr::zph::base::Context>());
  service.storeUser(std::make_shared<vyr::zph::user::User>(user), true);
  ASSERT_EQ(control_.loadUserData(vyr::zph::authprovider::UserDataControl::kLoadLocal,
                                  {vyr::zph::authprovider::Hint_UUID, kDirectoryId}, true, nullptr),
            0);
}

// Reads through a new service and context, so it shows what was written and not what control_ has
// cached. The size check is an EXPECT because ASSERT cannot be used in a function that returns a
// value.
vyr::zph::user::SmartcardPki SmartcardFixture::storedCard() {
  vyr::zph::user::UserService service(std::make_shared<vyr::zph::base::Context>());
  auto user = service.loadUser(kDirectoryId, 3, vyr::zph::user::Sync_None, nullptr);
  EXPECT_EQ(user->smartcards.size(), 1u);
  return user->smartcards.at(0);
}

int64_t SmartcardFixture::storedUserStamp() {
  vyr::zph::user::UserService service(std::make_shared<vyr::zph::base::Context>());
  return service.loadUser(kDirectoryId, 3, vyr::zph::user::Sync_None, nullptr)->getTStamp();
}

// Removes the two fields that are the same for all these events. They are removed only when they
// match exactly, so an event with another directory id or token type keeps the field and fails the
// comparison.
std::vector<std::string> SmartcardFixture::events() {
  const std::string common[] = {
      "\tDirectoryId=" + std::string("{0000000A-0000-0000-0000-0000000000A1}"), "\tTokenType=2"};
  std::vector<std::string> out;
  for (std::string line : auditEvents()) {
    for (const std::string& field : common) {
      const size_t at = line.find(field);
      if (at != std::string::npos) line.erase(at, field.size());
    }
    out.push_back(line);
  }
  return out;
}

// Builds a line in the form that events() leaves: event(20513, 1, "\tSSO=True") gives "event=20513
// severity=1", a tab and "SSO=True".
std::string SmartcardFixture::event(int id, int severity, const std::string& fields) {
  return "event=" + std::to_string(id) + " severity=" + std::to_string(severity) + fields;
}

}  // namespace smartcard_test
