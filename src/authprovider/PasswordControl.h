// The password credential: checks a typed password against the user's stored envelope, keeps
// the intermediate key it yields, counts wrong passwords, applies the lockout and the
// invalidation policy, runs a password change, and reports each as an audit event. Used only
// on the controller's thread.
#pragma once

#include <map>
#include <string>

#include "audit/AuditEventManager.h"
#include "base/SecureBuffer.h"
#include "framework/QL_string.h"

namespace vyr::zph::base {
class ExceptionStack;
}

namespace vyr::zph::authprovider {

class iUiControl;
class UserDataControl;

class PasswordControl {
 public:
  // ui may be null: every dialog step is then skipped.
  explicit PasswordControl(iUiControl* ui);
  PasswordControl(const PasswordControl&) = delete;
  PasswordControl& operator=(const PasswordControl&) = delete;
  virtual ~PasswordControl();

  // "password_invalidate" found and true.
  virtual bool isInvalidateEnabled();
  // "password_invalidate_attempts"; 0 when found nowhere.
  virtual int invalidateAttemptLimit();
  // "password_timeout" found and true.
  virtual bool isTimeoutEnabled();

  // False with no user loaded, and (9420 shown) for an invalidated token.
  bool authenticateUser(UserDataControl* user, const QL_string& password, bool silent);
  // The check with counting, invalidation, messages and audit. Silent: nothing is counted,
  // cached, shown or audited for a success or a wrong password.
  bool authenticateUserWithCredential(UserDataControl* user, const QL_string& password,
                                      bool silent);
  // Runs the change dialog until the password changes or the user gives up.
  bool changePassword(UserDataControl* user, int dialogMode, const QL_string& currentPassword);
  bool isPasswordChangeRequired(UserDataControl* user);
  // Whole days left before a change is due, -1 when no warning is due.
  int isPasswordChangeWarningRequired(UserDataControl* user);
  // The lockout notice after repeated wrong passwords; does not wait for the dialog.
  void showTimeoutIfRequired(UserDataControl* user);
  // The token can no longer be unwrapped by any password. InvalidParameter for a null user.
  void invalidatePassword(UserDataControl* user);
  // The user text of the audit events; out unchanged for a null user.
  void getUserDirectory(UserDataControl* user, std::u16string& out);

  bool isAuthenticated() const { return m_credentialState == kKeysLoaded; }
  void keysLoaded() { m_credentialState = kKeysLoaded; }
  void keysUnloaded();
  base::SecureBuffer getIkeyData() const { return m_ikeyData; }

  // The seconds of lockout after failures wrong passwords with the policy's attempts and
  // maximum minutes; 0 for none.
  static unsigned lockoutSeconds(unsigned failures, int attempts, int maxMinutes);

 private:
  static constexpr int kNoKeys = 1;
  static constexpr int kKeysLoaded = 2;

  // Step 2 of the check: true when the password opened the envelope; failures propagate.
  bool checkPassword(UserDataControl* user, const QL_string& password, bool silent);
  void handleFailure(UserDataControl* user, const base::ExceptionStack& e, bool silent,
                     unsigned& code, std::string& name, bool& wrongPassword);
  void show(const std::string& name, unsigned code, int count);
  void sendEvent(UserDataControl* user, int eventId, int severity, const char16_t* changeType);

  iUiControl* m_ui;
  int m_credentialState = kNoKeys;
  base::SecureBuffer m_ikeyData;
  audit::AuditEventManager m_audit;
};

}  // namespace vyr::zph::authprovider
