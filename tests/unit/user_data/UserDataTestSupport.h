// A fresh root with tracing on and a stopped clock, users stored in the real database through
// the user service, and a dialog double that counts the synchronise notice.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "authprovider/iUiControl.h"
#include "unit/trace/TraceFixture.h"
#include "user/User.h"

// Only the synchronise notice is expected of it; every other dialog fails the test.
class NoticeUi : public vyr::zph::authprovider::iUiControl {
 public:
  std::atomic<int> shown{0};
  std::atomic<int> ended{0};

  bool synchroniseWarning() override {
    ++shown;
    return true;
  }
  bool synchroniseWarningEnd() override {
    ++ended;
    return true;
  }

  bool getUserName(const QL_string&) override { return unexpected(); }
  void getUserNameResponse(QL_string&, int&) override { unexpected(); }
  int chooseCredential(vyr::zph::ui::Credentials&, vyr::zph::ui::CREDENTIAL) override {
    return unexpected();
  }
  bool showError(unsigned) override { return unexpected(); }
  bool showError(unsigned, int) override { return unexpected(); }
  bool authenticateUser(vyr::zph::authprovider::UserDataControl*, vyr::zph::ui::Credentials&,
                        vyr::zph::ui::CREDENTIAL, int) override {
    return unexpected();
  }
  void getAuthenticateResponse(vyr::zph::authprovider::AuthSelection&, QL_string&, bool&) override {
    unexpected();
  }
  bool getLDAPpassword(vyr::zph::authprovider::UserDataControl*) override { return unexpected(); }
  bool getLDAPpasswordResponse(QL_string&) override { return unexpected(); }
  bool recoveryChoice() override { return unexpected(); }
  void getResultRecoveryChoice(int&) override { unexpected(); }
  bool passwordRecovery(vyr::zph::authprovider::UserDataControl*, int, vyr::zph::ui::Credentials&,
                        bool&) override {
    return unexpected();
  }
  void getPasswordRecoveryResult(int&, int&) override { unexpected(); }
  bool changePassword(vyr::zph::authprovider::UserDataControl*, vyr::zph::ui::CREDENTIAL, int, int,
                      int, int, int, int) override {
    return unexpected();
  }
  void getChangePasswordResult(int&, QL_string&, QL_string&) override { unexpected(); }
  bool changePin(vyr::zph::authprovider::UserDataControl*) override { return unexpected(); }
  void getChangePinResult(int&, QL_string&, QL_string&) override { unexpected(); }
  bool toasterMessage(int) override { return unexpected(); }
  void lockoutUser(unsigned, bool) override { unexpected(); }
  void Done(int, unsigned) override { unexpected(); }
  void abort() override { unexpected(); }
  void abortComplete() override { unexpected(); }

 private:
  static bool unexpected() {
    ADD_FAILURE() << "unexpected dialog call";
    return false;
  }
};

// A user of domain CORP with the given account, a DN and mail built from it, and the
// directory id given; no tokens.
vyr::zph::user::User makeUser(const std::u16string& directoryId, const std::u16string& account);
// Adds a password row, a smartcard row with its certificate, and key assignments
// (kKeyA: password and smartcard, kKeyB: OS token only, kKeyC: smartcard).
void addTokens(vyr::zph::user::User& user, int autoIdBase);
// Through a user service of its own, with every row.
void storeUser(const vyr::zph::user::User& user);
// The stored user as a fresh local load sees it.
std::shared_ptr<vyr::zph::user::User> loadStoredUser(const std::u16string& directoryId);
// A serialised SmartcardRecoveryData message with the given counters.
std::string recoveryRecord(int failed, int used);

constexpr const char16_t* kKeyA = u"{0A0A0A0A-1111-2222-3333-444455556666}";
constexpr const char16_t* kKeyB = u"{0B0B0B0B-1111-2222-3333-444455556666}";
constexpr const char16_t* kKeyC = u"{0C0C0C0C-1111-2222-3333-444455556666}";

class UserDataFixture : public TraceFixture {
 protected:
  void SetUp() override;
  // Whether the trace file holds the text.
  bool traced(const std::u16string& text) const;
};
