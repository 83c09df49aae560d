// The dialog bridge: every dialog of the system through the dialog library. A dialog call
// runs on the caller's thread and blocks until the library reports its Done for that call's
// result index; the answer operations then read what the dialog stored.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "authprovider/UiCallbackHelper.h"
#include "authprovider/iUiControl.h"
#include "authprovider/iUiPolicy.h"
#include "authprovider/iUiUserData.h"

namespace vyr::zph::authprovider {

class UiControl : public iUiControl, public UiCallbackHelper {
 public:
  // Neither view is owned; both outlive the bridge.
  UiControl(iUiPolicy* policy, iUiUserData* userData);
  ~UiControl() override;

  bool getUserName(const QL_string& defaultName) override;
  void getUserNameResponse(QL_string& name, int& result) override;
  int chooseCredential(vyr::zph::ui::Credentials& credentials,
                       vyr::zph::ui::CREDENTIAL preselected) override;
  bool showError(unsigned code) override;
  bool showError(unsigned code, int value) override;
  bool authenticateUser(UserDataControl* user, vyr::zph::ui::Credentials& credentials,
                        vyr::zph::ui::CREDENTIAL preselected, int option) override;
  void getAuthenticateResponse(AuthSelection& selection, QL_string& secret,
                               bool& newPasswordRequired) override;
  bool getLDAPpassword(UserDataControl* user) override;
  bool getLDAPpasswordResponse(QL_string& password) override;
  bool synchroniseWarning() override;
  bool synchroniseWarningEnd() override;
  bool recoveryChoice() override;
  void getResultRecoveryChoice(int& result) override;
  bool passwordRecovery(UserDataControl* user, int kind, vyr::zph::ui::Credentials& credentials,
                        bool& option) override;
  void getPasswordRecoveryResult(int& result, int& next) override;
  bool changePassword(UserDataControl* user, vyr::zph::ui::CREDENTIAL credential, int minimumLength,
                      int alphabetic, int numeric, int lowerCase, int upperCase,
                      int special) override;
  void getChangePasswordResult(int& result, QL_string& newPassword,
                               QL_string& confirmation) override;
  bool changePin(UserDataControl* user) override;
  void getChangePinResult(int& result, QL_string& newPin, QL_string& confirmation) override;
  bool toasterMessage(int kind) override;
  void lockoutUser(unsigned seconds, bool option) override;
  // Also the library's callback: stores the value and wakes the call waiting on that index.
  void Done(int value, unsigned index) override;
  void abort() override;
  void abortComplete() override;

  bool showMessage(UserDataControl* user, unsigned messageId);

  // The message id shown for an error code (0 for an unlisted code).
  static unsigned messageIdFor(unsigned code, bool* failureText);

 private:
  static constexpr unsigned kResultCount = 11;
  static constexpr unsigned kToasterIndex = 10;

  // The callback one dialog call is given: its values and its Done belong to that call.
  class DialogTicket;

  // Runs one blocking dialog on index: presets the slot to cancelled when asked, tests the
  // abort flag and calls the library (call(dialog, callback)) under the abort lock, then
  // waits for that call's Done. False (answer untouched) when aborted. A library call that
  // throws frees the index and passes the exception on.
  template <typename Call>
  bool runDialog(unsigned index, bool preset, Call call, int* answer);
  // Done from a call's own callback; dropped when that call failed.
  void ticketDone(DialogTicket& ticket, int value, unsigned index);
  // Stores a Done's value and counts it for the waiting call; false when nobody is woken.
  bool storeDone(int value, unsigned index);

  int result(unsigned index);
  void setResult(unsigned index, int value);
  // One reader per dialog (null without a policy); the helpers take it, null answering nothing.
  std::unique_ptr<iUiPolicy> policyReader();
  static QL_string policyText(iUiPolicy* policy, const WCHAR* key);
  static bool policyBool(iUiPolicy* policy, const WCHAR* key);
  QL_string userName(UserDataControl* user);
  bool showErrorDialog(const WCHAR* text, unsigned messageId, unsigned secondId, int value);
  // The new value and its confirmation of a password or PIN change (result 1: cancelled).
  void readNewSecret(const WCHAR* newName, const WCHAR* confirmName, int& resultValue,
                     QL_string& fresh, QL_string& confirmation);

  iUiPolicy* m_policy;
  iUiUserData* m_userData;

  // Results, and per index the count of Done reports and whether a dialog waits on it.
  std::mutex m_stateMutex;
  std::condition_variable m_doneChanged;
  int m_results[kResultCount] = {};
  unsigned m_doneCount[kResultCount] = {};
  bool m_busy[kResultCount] = {};
  // Per index the callback its calls are given. A call that threw may still have a dialog
  // that reports later: its callback is marked stale and kept until the library's statics
  // are freed, after which nothing reports.
  std::unique_ptr<DialogTicket> m_tickets[kResultCount];
  std::vector<std::unique_ptr<DialogTicket>> m_staleTickets;

  // Held for the abort test and the library call, and by abort for the flag and the close,
  // so no dialog can start after abort has closed the dialogs.
  std::mutex m_abortLock;
  bool m_abort = false;

  std::unique_ptr<vyr::zph::ui::UIinterface> m_dialog;
};

}  // namespace vyr::zph::authprovider
