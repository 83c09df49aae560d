// The system's dialog interface: the controller and the credential controls show every
// dialog through it. The blocking operations return when the dialog has ended; the answer
// operations then read what the dialog reported.
#pragma once

#include "authprovider/AuthSelection.h"
#include "dialogs/UIinterface.h"
#include "framework/QL_string.h"

namespace vyr::zph::authprovider {

class UserDataControl;

class iUiControl {
 public:
  virtual ~iUiControl() = default;

  virtual bool getUserName(const QL_string& defaultName) = 0;
  virtual void getUserNameResponse(QL_string& name, int& result) = 0;
  virtual int chooseCredential(vyr::zph::ui::Credentials& credentials,
                               vyr::zph::ui::CREDENTIAL preselected) = 0;
  virtual bool showError(unsigned code) = 0;
  virtual bool showError(unsigned code, int value) = 0;
  virtual bool authenticateUser(UserDataControl* user, vyr::zph::ui::Credentials& credentials,
                                vyr::zph::ui::CREDENTIAL preselected, int option) = 0;
  virtual void getAuthenticateResponse(AuthSelection& selection, QL_string& secret,
                                       bool& newPasswordRequired) = 0;
  virtual bool getLDAPpassword(UserDataControl* user) = 0;
  virtual bool getLDAPpasswordResponse(QL_string& password) = 0;
  virtual bool synchroniseWarning() = 0;
  virtual bool synchroniseWarningEnd() = 0;
  virtual bool recoveryChoice() = 0;
  virtual void getResultRecoveryChoice(int& result) = 0;
  virtual bool passwordRecovery(UserDataControl* user, int kind,
                                vyr::zph::ui::Credentials& credentials, bool& option) = 0;
  virtual void getPasswordRecoveryResult(int& result, int& next) = 0;
  virtual bool changePassword(UserDataControl* user, vyr::zph::ui::CREDENTIAL credential,
                              int minimumLength, int alphabetic, int numeric, int lowerCase,
                              int upperCase, int special) = 0;
  virtual void getChangePasswordResult(int& result, QL_string& newPassword,
                                       QL_string& confirmation) = 0;
  virtual bool changePin(UserDataControl* user) = 0;
  virtual void getChangePinResult(int& result, QL_string& newPin, QL_string& confirmation) = 0;
  virtual bool toasterMessage(int kind) = 0;
  virtual void lockoutUser(unsigned seconds, bool option) = 0;
  virtual void Done(int value, unsigned index) = 0;
  // Called on LOGOFF and KILL: every dialog is closed and none is shown until abortComplete.
  virtual void abort() = 0;
  virtual void abortComplete() = 0;
};

}  // namespace vyr::zph::authprovider
