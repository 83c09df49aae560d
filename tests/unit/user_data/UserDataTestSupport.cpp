/*
 * Builds sample users, passes them through the user store and searches the trace a test leaves
 * behind. A test makes a user, may add tokens to it, stores it and loads it back by directory id.
 * Storing and loading each create their own service and context, so the two steps share only what
 * the store itself keeps.
 */
#include "UserDataTestSupport.h"

#include "base/Context.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"
#include "user/SyncMode.h"
#include "user/UserService.h"

using vyr::zph::user::User;

namespace pb = com::varnok::zph::protocolBuffers;

// Tracing is switched on after the base set-up and before the test body, so traced() can find what
// the body logs.
void UserDataFixture::SetUp() {
  TraceFixture::SetUp();
  enable_tracing();
}

User makeUser(const std::u16string& directoryId, const std::u16string& account) {
  User user;
  user.DirectoryId = directoryId;
  user.SamAccountName = account;
  user.UserInternalNetBiosServerID = u"CORP";
  user.UserDN = u"CN=" + account + u",OU=Staff,DC=corp,DC=example";
  user.Mail = account + u"@corp.example";
  user.DisplayName = account;
  user.setVersion(u"1.0");
  return user;
}

// Ids are offsets from the base: 100 gives password 101, card 102, certificate 103 and key
// assignments 110 to 113. Bases 13 or more apart therefore never share an id. The directory id is
// copied from the user, so it must be set before this call.
void addTokens(User& user, int autoIdBase) {
  vyr::zph::user::Password password;
  password.AutoId = autoIdBase + 1;
  password.DirectoryId = user.DirectoryId;
  password.Data = "password envelope " + std::to_string(autoIdBase);
  password.WrappedKeys = "password keys";
  password.State = 1;
  password.setVersion(u"1.0");
  user.passwords.push_back(password);

  vyr::zph::user::SmartcardPki card;
  card.AutoId = autoIdBase + 2;
  card.DirectoryId = user.DirectoryId;
  card.AuthData = "card envelope";
  card.WrappedKeys = "card keys";
  card.RWrappedKeys = "card recovery keys";
  card.RecoveryData = recoveryRecord(1, 2);
  card.State = 3;
  card.CertId = autoIdBase + 3;
  card.setVersion(u"1.0");
  card.certificate.CertId = card.CertId;
  card.certificate.Issuer = u"CN=Issuing CA";
  // Only the last digit of the base enters the serial number: 100 gives 010 and 103 gives 013,
  // while 100 and 110 give the same one.
  card.certificate.SerialNumber = u"01" + std::u16string(1, u'0' + autoIdBase % 10);
  card.certificate.CertificateDer = "DER of " + std::to_string(autoIdBase);
  card.certificate.CRL = true;
  card.certificate.setVersion(u"1.0");
  user.smartcards.push_back(card);

  int id = autoIdBase + 10;
  // The counter is captured by reference, so ids follow call order: kKeyA takes the second and
  // third, once for each of two token types.
  auto assign = [&](const char16_t* key, int tokenType) {
    vyr::zph::user::KeyAssignment a;
    a.AutoID = id++;
    a.DirectoryId = user.DirectoryId;
    a.KeyGUID = key;
    a.TokenType = tokenType;
    a.TokenMake = 1;
    user.keyAssignments.emplace(a.KeyGUID, a);
  };
  assign(kKeyC, 2);
  assign(kKeyA, 1);
  assign(kKeyA, 2);
  assign(kKeyB, 3);
}

// The service receives a copy, so whatever it changes in that object does not reach the caller's
// user.
void storeUser(const User& user) {
  vyr::zph::user::UserService service(std::make_shared<vyr::zph::base::Context>());
  service.storeUser(std::make_shared<User>(user), true);
}

std::shared_ptr<User> loadStoredUser(const std::u16string& directoryId) {
  vyr::zph::user::UserService service(std::make_shared<vyr::zph::base::Context>());
  return service.loadUser(directoryId, 3, vyr::zph::user::Sync_None, nullptr);
}

bool UserDataFixture::traced(const std::u16string& text) const {
  return trace_file().find(bytes(text)) != std::string::npos;
}

// Only the two counters vary between records. The nested authentication data belongs to the outer
// message and is serialised with it.
std::string recoveryRecord(int failed, int used) {
  pb::SmartcardRecoveryData m;
  pb::PasswordData* auth = m.mutable_authdata();
  auth->set_wrappedpkey(std::string(48, 'k'));
  auth->set_iv(std::string(16, 'i'));
  auth->set_salt(std::string(32, 's'));
  auth->set_lastchangeddatetime(1600000000000);
  auth->set_iterations(10000);
  auth->set_algorithm(pb::PasswordData::PBKDF);
  auth->set_history("h");
  m.set_warndays(7);
  m.set_expdays(30);
  m.set_expattempts(5);
  m.set_recoverytokencreationtime(1600000000000);
  m.set_failedattempts(failed);
  m.set_usedattempts(used);
  return m.SerializeAsString();
}
