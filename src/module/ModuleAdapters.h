// The controller's views of the objects one controller shares with its operations: the
// loaded user, the credential controls, the dialog bridge, the key manager, the pinged users
// and the synchronisation; and the server-request answer handling of the process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "authprovider/AuthDependencies.h"
#include "authprovider/AuthOperationsParts.h"
#include "authprovider/AuthOperationsSystem.h"
#include "authprovider/PasswordControl.h"
#include "authprovider/PingedUsers.h"
#include "authprovider/SmartcardControl.h"
#include "authprovider/UiControl.h"
#include "authprovider/UserSvrRequests.h"
#include "authprovider/iUiPolicy.h"
#include "authprovider/iUiUserData.h"

namespace vyr::zph::authprovider {

// The loaded user as the controller reads it. Reloads keep the user on failure and take
// the controller's dialog bridge when dialogs are wanted.
class ModuleUserData : public IUserDataControl {
 public:
  ModuleUserData(std::shared_ptr<UserDataRecords> user, std::shared_ptr<iUiControl> ui);
  bool isUserLoaded() override;
  std::u16string logonName() override;
  std::u16string directoryId() override;
  std::u16string hintText() override;
  std::u16string hintTypeName() override;
  int reloadUserData(int loadType, bool withDialogs) override;
  bool isTokenAssignedForKey(const JX_key_id& keyId, TokenType tokenType) override;
  bool allKeysOnOsToken() override;
  bool hasToken(TokenType tokenType) override;
  bool wasSyncWarningShown() override;
  bool isUnsynchronised() override;

 private:
  std::u16string activeUser(int hintType);

  std::shared_ptr<UserDataRecords> m_user;
  std::shared_ptr<iUiControl> m_ui;
};

// What the dialog bridge reads of the user a dialog is shown for.
class ModuleUiUserData : public iUiUserData {
 public:
  void getLogonName(UserDataControl* user, QL_string& out) override;
  int getPasswordState(UserDataControl* user) override;
  int getPasswordAutoId(UserDataControl* user) override;
  int getScPkiAutoId(UserDataControl* user) override;
};

// The controller's policy: a reader of its own for each operation, or one for each query
// asked outside of one. A reader serves one thread, and the controller asks from several.
class ModulePolicy : public IAuthPolicy {
 public:
  bool getBool(const WCHAR* key, bool* out) override;
  bool getInt(const WCHAR* key, int* out) override;
  std::unique_ptr<IAuthPolicy> reader() override;
};

// The dialogs' policy, likewise: the dialogs run on several threads.
class ModuleUiPolicy : public iUiPolicy {
 public:
  bool getBool(const QL_string& key, bool* out) override;
  bool getString(const QL_string& key, QL_string& out) override;
  std::unique_ptr<iUiPolicy> reader() override;
};

// A dialog bridge with the policy and user views it reads; they live as long as it does.
std::shared_ptr<UiControl> makeModuleUi();

class ModuleDialogs : public IAuthDialogs {
 public:
  explicit ModuleDialogs(std::shared_ptr<UiControl> ui) : m_ui(std::move(ui)) {}
  void abort() override { m_ui->abort(); }
  void abortComplete() override { m_ui->abortComplete(); }
  bool showError(unsigned code) override { return m_ui->showError(code); }
  // The controller's own messages name no user.
  bool showMessage(unsigned messageId) override { return m_ui->showMessage(nullptr, messageId); }

 private:
  std::shared_ptr<UiControl> m_ui;
};

class ModulePassword : public IPasswordControl {
 public:
  explicit ModulePassword(std::shared_ptr<PasswordControl> control)
      : m_control(std::move(control)) {}
  bool isAuthenticated() override { return m_control->isAuthenticated(); }
  void keysUnloaded() override { m_control->keysUnloaded(); }

 private:
  std::shared_ptr<PasswordControl> m_control;
};

class ModuleSmartcard : public ISmartcardControl {
 public:
  explicit ModuleSmartcard(std::shared_ptr<SmartcardControl> control)
      : m_control(std::move(control)) {}
  bool isAuthenticated() override { return m_control->isAuthenticated(); }
  bool isAuthenticatedWithCard() override { return m_control->isAuthenticatedWithCard(); }
  void keysUnloaded() override { m_control->keysUnloaded(); }

 private:
  std::shared_ptr<SmartcardControl> m_control;
};

class ModuleKeyManager : public IKeyManager {
 public:
  explicit ModuleKeyManager(std::shared_ptr<IAuthKeys> keys) : m_keys(std::move(keys)) {}
  int getUserLoadedKeyCount(const WCHAR* account) override {
    return m_keys->getUserLoadedKeyCount(account);
  }

 private:
  std::shared_ptr<IAuthKeys> m_keys;
};

class ModulePingedUsers : public IPingedUsers {
 public:
  explicit ModulePingedUsers(std::shared_ptr<PingedUsers> users) : m_users(std::move(users)) {}
  void clear() override { m_users->clear(); }

 private:
  std::shared_ptr<PingedUsers> m_users;
};

// The operations' handle on the synchronisation, which is made after them (it reloads keys
// through them). The controller owns the synchronisation and drops the operations first.
class SyncLink : public IPostAuthSync {
 public:
  void bind(IPostAuthSync* sync) { m_sync = sync; }
  void start(bool resetUser, bool showDialogs) override;
  void stop() override;
  void end() override;

 private:
  IPostAuthSync& sync();

  IPostAuthSync* m_sync = nullptr;
};

// A refused OS-token answer shown through the controller.
class ControllerErrorDisplay : public AuthErrorDisplay {
 public:
  explicit ControllerErrorDisplay(AuthControl& control) : m_control(control) {}
  void showauthError() override;

 private:
  AuthControl& m_control;
};

class ModuleServerRequests : public IServerRequests {
 public:
  // control may be null: a refusal is then only audited.
  bool server_receive_ost(const std::vector<uint8_t>& data, AuthControl* control) override;
};

}  // namespace vyr::zph::authprovider
