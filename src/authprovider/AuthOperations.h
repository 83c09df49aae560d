// The controller's road from an event to loaded keys: finding the user (AuthFindUser.cpp),
// authenticating (AuthAuthenticate.cpp) and loading and unloading keys (AuthLoadKeys.cpp).
// Runs on the controller thread, except the key unloads that the card-monitor thread and
// the reload that the synchronisation thread may call.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "auth/ReaderFactory.h"
#include "authprovider/AuthDependencies.h"
#include "authprovider/AuthEvent.h"
#include "authprovider/AuthOperationsParts.h"
#include "authprovider/OStokenPlugin.h"
#include "authprovider/PingedUsers.h"
#include "authprovider/UiControl.h"
#include "dialogs/UIinterface.h"

namespace vyr::zph::authprovider {

// What the operations need of their controller.
class IAuthController {
 public:
  virtual ~IAuthController() = default;
  virtual AuthState state() const = 0;
  virtual void setState(AuthState state) = 0;
  virtual void addEvent(const AuthEventPtr& event) = 0;
  // The event being handled; null outside an event.
  virtual AuthEventPtr currentEvent() const = 0;
  virtual int lastCredential() const = 0;
  virtual void setLastCredential(int credential) = 0;
  virtual std::u16string readerName() = 0;
  virtual void setReaderName(const std::u16string& name) = 0;
  virtual void setReaderMonitor(std::unique_ptr<IReaderMonitor> monitor) = 0;
  virtual auth::IReaderNotifyTarget& readerTarget() = 0;
  virtual void smartcard_removed() = 0;
  virtual std::u16string osTokenEventName() const = 0;
  virtual std::recursive_mutex& controllerLock() = 0;
  // Called before every key load request, and after every successful unload of all keys.
  virtual void keyLoadRequested() = 0;
  virtual void allKeysUnloaded() = 0;
};

// The controller itself as IAuthController.
std::unique_ptr<IAuthController> makeControllerAccess(AuthControl& control);

struct AuthOperationsParts {
  std::unique_ptr<IAuthController> controller;
  std::shared_ptr<IAuthPolicy> policy;
  std::shared_ptr<IBroadcast> broadcast;
  std::shared_ptr<IUserRecordsFactory> users;
  // The controller's loaded user.
  std::shared_ptr<IUserRecords> loadedUser;
  std::shared_ptr<PingedUsers> pingedUsers;
  std::shared_ptr<IAuthPassword> password;
  std::shared_ptr<IAuthSmartcard> smartcard;
  std::shared_ptr<OStokenPlugin> osToken;
  std::shared_ptr<IAuthKeys> keys;
  std::shared_ptr<IAuthSsoSource> sso;
  std::shared_ptr<IAuthIdentity> identity;
  std::shared_ptr<ILastLogonReader> lastLogon;
  std::shared_ptr<IPostAuthSync> postAuthSync;
  std::shared_ptr<UiControl> ui;
  std::shared_ptr<auth::IReaderFactory> readers;
  std::shared_ptr<IAuthSleeper> sleeper;
};

// Credential kinds (the dialog's credential ids) and token types.
int mapUiCredIdToTokenType(int kind);
int mapTokenTypeToUiCredId(int tokenType);
// A serialised Keys message with at least one key whose status is usable.
bool hasUsableKey(const std::string& keys);
// False when the separator does not occur; otherwise the text before its first occurrence
// and the text after it.
bool splitString(const std::u16string& text, std::u16string& before, std::u16string& after,
                 char16_t separator);

class AuthOperations : public IAuthOperations {
 public:
  // Raises InvalidParameter when a part is missing.
  explicit AuthOperations(AuthOperationsParts parts);

  // IAuthOperations
  bool getUserAndData(bool silent, bool askForName, bool domainOnly) override;
  AuthResult authenticateUser(bool suppressUI, bool allowUserChange) override;
  AuthResult doOStoken() override;
  int reloadAuthenticationKeys(bool fromPingedUsers, bool silent) override;
  void unloadAuthenticationKeys() override;
  void unloadCredentialKeys(TokenType tokenType) override;
  int startRecoverCredential(int& recoveryCredential, int& nextStep, bool& changesAllowed) override;
  void chooseRecoveryCredential(int& recoveryCredential) override;

  // Finding the user.
  int getGoodUser(const UserHint& hint, bool silent, IUserRecords& out);
  bool isGoodLogonCandidate(IUserRecords& candidate);
  bool getLastLoggedInUser(std::u16string& directoryId);

  // Authenticating.
  bool startAuthenticateUser(int kind, QL_string& secret, bool changeRequested, bool checkOnly);
  void findCredentials(vyr::zph::ui::Credentials& credentials);
  bool forcePasswordChange(int kind);
  bool isCredentialLocked(int kind);
  bool getAvailableRecoveryCredentials(vyr::zph::ui::Credentials& credentials);
  bool chooseRecoveryCredentialKind(int& recoveryCredential);
  bool trySmartcardSingleSignOn();
  bool setSmartcardUser();
  bool checkOsTokenState(bool queueLogon);
  void startReaderMonitor();

  // Keys.
  bool loadAuthenticationKeys(int kind);
  bool unloadAuthenticationKeysResult();
  bool unloadCredentialKeysResult(int tokenType);

 private:
  IUserRecords& user() { return *m_parts.loadedUser; }
  iUiControl* dialogs(bool silent) { return silent ? nullptr : m_parts.ui.get(); }
  static bool policyBool(IAuthPolicy& policy, const WCHAR* key);
  bool domainAccountHint(std::u16string& account);
  int askForUserName(bool silent, IUserRecords& candidate, bool& nameAsked, bool& userChosen);
  void replaceLoadedUser(IUserRecords& candidate, bool silent, bool userChosen);
  AuthResult dialogLoop(vyr::zph::ui::Credentials& credentials, int preselected,
                        bool allowUserChange, bool& smartcardSuccess);
  bool trySingleSignOnOnce(const QL_string& pin);
  bool initialPasswordValue(QL_string& out);
  bool reloadAuthenticatedKeys();

  AuthOperationsParts m_parts;
};

}  // namespace vyr::zph::authprovider
