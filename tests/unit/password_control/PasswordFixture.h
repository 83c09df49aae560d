// A fresh root with the host's core service in-process (policy file, audit log), the crypto
// module installed behind the test module that misbehaves on demand, a stopped clock, and a
// user CORP\jdoe whose password token is made from a known password around a known ikey.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "HostCoreService.h"
#include "authprovider/UserDataControl.h"
#include "authprovider/iUiControl.h"
#include "base/SecureBuffer.h"
#include "platform/fake_clock.h"

namespace password_test {

constexpr const char16_t* kDirectoryId = u"{0000000A-0000-0000-0000-0000000000A1}";
constexpr const char16_t* kPassword = u"Secret#2023";
constexpr int64_t kDayMillis = 86400000;

// Records every dialog call as a line ("error 9429 2", "lockout 60", "change 1 7 0 0 0 0 0");
// the change dialog answers from a queue, and is cancelled once the queue is empty.
class RecordingUi : public vyr::zph::authprovider::iUiControl {
 public:
  struct ChangeAnswer {
    int result;
    std::u16string fresh;
    std::u16string confirmation;
  };
  std::vector<std::string> calls;
  std::deque<ChangeAnswer> answers;
  bool dialogShows = true;
  std::u16string typedName = u"typed\\name";

  void answer(const std::u16string& fresh) { answers.push_back({0, fresh, fresh}); }

  bool getUserName(const QL_string&) override { return record("getUserName"); }
  void getUserNameResponse(QL_string& name, int& result) override {
    name = typedName.c_str();
    result = 0;
  }
  int chooseCredential(vyr::zph::ui::Credentials&, vyr::zph::ui::CREDENTIAL) override {
    return record("chooseCredential");
  }
  bool showError(unsigned code) override { return record("error " + std::to_string(code)); }
  bool showError(unsigned code, int value) override {
    return record("error " + std::to_string(code) + " " + std::to_string(value));
  }
  bool authenticateUser(vyr::zph::authprovider::UserDataControl*, vyr::zph::ui::Credentials&,
                        vyr::zph::ui::CREDENTIAL, int) override {
    return record("authenticateUser");
  }
  void getAuthenticateResponse(vyr::zph::authprovider::AuthSelection&, QL_string&, bool&) override {
  }
  bool getLDAPpassword(vyr::zph::authprovider::UserDataControl*) override { return record("ldap"); }
  bool getLDAPpasswordResponse(QL_string&) override { return false; }
  bool synchroniseWarning() override { return true; }
  bool synchroniseWarningEnd() override { return true; }
  bool recoveryChoice() override { return record("recoveryChoice"); }
  void getResultRecoveryChoice(int&) override {}
  bool passwordRecovery(vyr::zph::authprovider::UserDataControl*, int, vyr::zph::ui::Credentials&,
                        bool&) override {
    return record("passwordRecovery");
  }
  void getPasswordRecoveryResult(int&, int&) override {}
  bool changePassword(vyr::zph::authprovider::UserDataControl*, vyr::zph::ui::CREDENTIAL mode,
                      int minimum, int alpha, int numeric, int lower, int upper,
                      int special) override;
  void getChangePasswordResult(int& result, QL_string& fresh, QL_string& confirmation) override;
  bool changePin(vyr::zph::authprovider::UserDataControl*) override { return record("changePin"); }
  void getChangePinResult(int&, QL_string&, QL_string&) override {}
  bool toasterMessage(int) override { return record("toaster"); }
  void lockoutUser(unsigned seconds, bool option) override {
    record("lockout " + std::to_string(seconds) + (option ? " 1" : " 0"));
  }
  void Done(int, unsigned) override {}
  void abort() override {}
  void abortComplete() override {}

 private:
  bool record(const std::string& line) {
    calls.push_back(line);
    return true;
  }
  ChangeAnswer m_current{1, u"", u""};
};

class PasswordFixture : public HostCoreService {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The policy file: the elements inside <policies>.
  static void writePolicies(const std::string& elements);
  // Misbehaviour of the test crypto module ("" for none).
  static void cryptoMode(const char* mode);
  // Removes the installed crypto module: the next operation finds none.
  void removeCryptoModule();

  // A serialised PasswordData message around ikey under password, last changed lastChanged.
  static std::string envelopeFor(const std::u16string& password,
                                 const vyr::zph::base::SecureBuffer& ikey, int64_t lastChanged);
  // Stores CORP\jdoe with one password row and loads it into control_.
  void storeUserWithPassword(int state = 1, int failedAttempts = 0, int userAction = 0);
  // Writes an SQL value into the stored row's FailedAttempts as no record can hold it, and
  // loads the user into control_ again.
  void storeRawFailedAttempts(const std::string& sqlValue);
  // A fresh local load of the stored password row.
  vyr::zph::user::Password storedPassword();
  // The audit log's lines, each cut to its event id and fields after the domain.
  static std::vector<std::string> auditEvents();

  vyr::zph::base::SecureBuffer ikey_;
  vyr::zph::authprovider::UserDataControl control_;
  std::shared_ptr<zph::platform::FakeClock> clock_;
};

}  // namespace password_test
