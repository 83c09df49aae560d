#include "PasswordFixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "AuditLog.h"
#include "CryptoModuleInstaller.h"
#include "PolicySource.h"
#include "auth/TokenFactory.h"
#include "authprovider/PasswordData.h"
#include "base/Context.h"
#include "clients/Crypto_lib.h"
#include "db/DbConnection.h"
#include "db/UserDbSchema.h"
#include "platform/settings.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"
#include "user/SyncMode.h"
#include "user/User.h"
#include "user/UserService.h"

namespace password_test {

using vyr::zph::base::SecureBuffer;
namespace pb = com::varnok::zph::protocolBuffers;

namespace {
constexpr const char16_t* kCryptoDir = u"C:\\Program Files\\Varnok\\Crypto";
}

bool RecordingUi::changePassword(vyr::zph::authprovider::UserDataControl*,
                                 vyr::zph::ui::CREDENTIAL mode, int minimum, int alpha, int numeric,
                                 int lower, int upper, int special) {
  record("change " + std::to_string(mode) + " " + std::to_string(minimum) + " " +
         std::to_string(alpha) + " " + std::to_string(numeric) + " " + std::to_string(lower) + " " +
         std::to_string(upper) + " " + std::to_string(special));
  if (!dialogShows) return false;
  if (answers.empty()) {
    m_current = {1, u"", u""};
  } else {
    m_current = answers.front();
    answers.pop_front();
  }
  return true;
}

void RecordingUi::getChangePasswordResult(int& result, QL_string& fresh, QL_string& confirmation) {
  result = m_current.result;
  if (result != 0) return;
  fresh = m_current.fresh.c_str();
  confirmation = m_current.confirmation.c_str();
}

void PasswordFixture::SetUp() {
  HostCoreService::SetUp();
  clock_ = std::make_shared<zph::platform::FakeClock>();
  zph::platform::set_clock(clock_);
  zph::platform::set_setting("domain_name", "CORP");
  zph::platform::set_setting("user_name", "jdoe");
  unsetenv("ZPH_FAKE_CRYPTO_MODE");
  Crypto_lib::forget_module_for_testing();
  zph::cryptomodule::CryptoModuleInstaller(ZPH_TEST_FAKE_CRYPTO_MODULE, ZPH_TEST_FAKE_CRYPTO_MODULE)
      .install_registered(kCryptoDir, false);
  writePolicies("");
  ikey_.resize(32, false);
  for (size_t i = 0; i < ikey_.size(); ++i) ikey_.at(i) = static_cast<uint8_t>(0xA0 + i);
}

void PasswordFixture::TearDown() {
  Crypto_lib::forget_module_for_testing();
  unsetenv("ZPH_FAKE_CRYPTO_MODE");
  zph::platform::clear_setting("domain_name");
  zph::platform::clear_setting("user_name");
  zph::platform::set_clock(nullptr);
  HostCoreService::TearDown();
}

void PasswordFixture::writePolicies(const std::string& elements) {
  zph::platform::root_subdir("host");
  std::ofstream(zph::host::PolicySource::file_path())
      << "<?xml version=\"1.0\"?><policies>" << elements << "</policies>";
}

void PasswordFixture::cryptoMode(const char* mode) {
  if (*mode == '\0')
    unsetenv("ZPH_FAKE_CRYPTO_MODE");
  else
    setenv("ZPH_FAKE_CRYPTO_MODE", mode, 1);
}

void PasswordFixture::removeCryptoModule() {
  Crypto_lib::forget_module_for_testing();
  std::filesystem::remove_all(root_ + "/C/Program Files/Varnok/Crypto");
}

std::string PasswordFixture::envelopeFor(const std::u16string& password, const SecureBuffer& ikey,
                                         int64_t lastChanged) {
  vyr::zph::auth::TokenParams params;
  std::unique_ptr<vyr::zph::auth::ITokenPwd> token(vyr::zph::auth::createPasswordToken(params, 1));
  SecureBuffer envelope;
  token->wrap(QL_string(password.c_str()), ikey, envelope);
  vyr::zph::authprovider::PasswordData record;
  record.setEnvelope(envelope);
  record.setLastChanged(lastChanged);
  return record.toProtobuf();
}

void PasswordFixture::storeUserWithPassword(int state, int failedAttempts, int userAction) {
  vyr::zph::user::User user;
  user.DirectoryId = kDirectoryId;
  user.SamAccountName = u"jdoe";
  user.UserInternalNetBiosServerID = u"CORP";
  user.UserDN = u"CN=jdoe,OU=Staff,DC=corp,DC=example";
  user.Mail = u"jdoe@corp.example";
  user.DisplayName = u"jdoe";
  user.setVersion(u"1.0");
  vyr::zph::user::Password row;
  row.AutoId = 41;
  row.DirectoryId = kDirectoryId;
  row.Data = envelopeFor(kPassword, ikey_, clock_->unix_time_ms());
  row.WrappedKeys = "password keys";
  row.State = state;
  row.FailedAttempts = failedAttempts;
  row.UserAction = userAction;
  row.setVersion(u"1.0");
  user.passwords.push_back(row);
  vyr::zph::user::UserService service(std::make_shared<vyr::zph::base::Context>());
  service.storeUser(std::make_shared<vyr::zph::user::User>(user), true);
  ASSERT_EQ(control_.loadUserData(vyr::zph::authprovider::UserDataControl::kLoadLocal,
                                  {vyr::zph::authprovider::Hint_UUID, kDirectoryId}, true, nullptr),
            0);
}

void PasswordFixture::storeRawFailedAttempts(const std::string& sqlValue) {
  {
    vyr::zph::db::DbConnection db;
    db.open(vyr::zph::base::Context().getSettings().databasePath,
            vyr::zph::db::userDbCreateScript(), vyr::zph::db::userDbUpgradeScripts(), false);
    db.exec("UPDATE [ZPHPasswordToken] SET [FailedAttempts]=" + sqlValue + ";");
  }
  ASSERT_EQ(control_.loadUserData(vyr::zph::authprovider::UserDataControl::kLoadLocal,
                                  {vyr::zph::authprovider::Hint_UUID, kDirectoryId}, true, nullptr),
            0);
}

vyr::zph::user::Password PasswordFixture::storedPassword() {
  vyr::zph::user::UserService service(std::make_shared<vyr::zph::base::Context>());
  auto user = service.loadUser(kDirectoryId, 3, vyr::zph::user::Sync_None, nullptr);
  EXPECT_EQ(user->passwords.size(), 1u);
  return user->passwords.at(0);
}

std::vector<std::string> PasswordFixture::auditEvents() {
  std::vector<std::string> events;
  for (const std::string& line : zph::host::AuditLog::lines()) {
    // "event=N\ttable=...\tseverity=S\ttime=0\tdomain=CORP\tfields..."
    std::string event = line.substr(0, line.find('\t'));
    const size_t severity = line.find("severity=");
    const size_t domain = line.find("domain=");
    const size_t fields = line.find('\t', domain);
    event += " " + line.substr(severity, line.find('\t', severity) - severity);
    if (fields != std::string::npos) event += line.substr(fields);
    events.push_back(event);
  }
  return events;
}

}  // namespace password_test
