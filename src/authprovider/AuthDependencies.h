// Everything the provider and the controller reach outside their own code, as narrow
// interfaces: the module wires the real classes, tests wire doubles. A collaborator that is
// not built yet is wired to raise a traced NotImplemented (9001), which the controller
// handles like any other failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/IReaderNotifyTarget.h"
#include "authprovider/AuthState.h"
#include "clients/JX_encryption_keys.h"
#include "clients/JX_key_id.h"
#include "platform/win32.h"

namespace vyr::zph::authprovider {

class AuthControl;

// The policy reader: false when the key is neither in the policy document nor among the
// built-in defaults (out is then unchanged).
class IAuthPolicy {
 public:
  virtual ~IAuthPolicy() = default;
  virtual bool getBool(const WCHAR* key, bool* out) = 0;
  virtual bool getInt(const WCHAR* key, int* out) = 0;
  // A reader for the values of one operation, used on one thread: it loads the policy once,
  // on its first query, so a change is seen by the next reader. The default answers each
  // query through this object.
  virtual std::unique_ptr<IAuthPolicy> reader();
};

class ForwardingAuthPolicy final : public IAuthPolicy {
 public:
  explicit ForwardingAuthPolicy(IAuthPolicy& policy) : m_policy(policy) {}
  bool getBool(const WCHAR* key, bool* out) override { return m_policy.getBool(key, out); }
  bool getInt(const WCHAR* key, int* out) override { return m_policy.getInt(key, out); }

 private:
  IAuthPolicy& m_policy;
};

inline std::unique_ptr<IAuthPolicy> IAuthPolicy::reader() {
  return std::make_unique<ForwardingAuthPolicy>(*this);
}

// The vault driver's operations the provider and the controller use; each call opens its
// own connection, as a new driver client per operation does. Results are the driver's
// signed statuses (negative is failure).
class IVaultClient {
 public:
  virtual ~IVaultClient() = default;
  virtual int save_bkeys(JX_encryption_keys& out) = 0;
  virtual int set_locked_state(int state) = 0;
  // sid may be null (every user's data).
  virtual int remove_sso_data(const WCHAR* sid) = 0;
  // Milliseconds the user's keys stay available while locked.
  virtual int check_user_bkeys_locked_access(const WCHAR* sid, unsigned* value) = 0;
};

// The core service's calls made in service mode.
class ICoreService {
 public:
  virtual ~ICoreService() = default;
  // The data channel's answer for a serial number; HRESULT.
  virtual HRESULT get_dc_response(int64_t serial, std::vector<uint8_t>& out) = 0;
};

// The server-request answer handling for an OS-token initialisation; true when the OS token
// was initialised and a logon through it should follow.
class IServerRequests {
 public:
  virtual ~IServerRequests() = default;
  virtual bool server_receive_ost(const std::vector<uint8_t>& data, AuthControl* control) = 0;
};

// The OS-token plug-in, shared by every controller of the process.
class IOsToken {
 public:
  virtual ~IOsToken() = default;
  virtual bool isAuthenticated() = 0;
  virtual void keysUnloaded() = 0;
  virtual void resetInitPending() = 0;
};

// Recording the last logged-on user in the user database.
class ILastLogon {
 public:
  virtual ~ILastLogon() = default;
  virtual void setLastUserLogon(const std::u16string& directoryId) = 0;
};

// The broadcast window message after a change of keys or credentials.
class IBroadcast {
 public:
  virtual ~IBroadcast() = default;
  virtual void notifyChange() = 0;
};

// The active user's records (the controller's loaded user).
class IUserDataControl {
 public:
  virtual ~IUserDataControl() = default;
  virtual bool isUserLoaded() = 0;
  // "DOMAIN\user" of the loaded user; "" when none.
  virtual std::u16string logonName() = 0;
  virtual std::u16string directoryId() = 0;
  // The hint the user was loaded with: its text and the name of its type.
  virtual std::u16string hintText() = 0;
  virtual std::u16string hintTypeName() = 0;
  // Reloads the user by its stored hint; 0 on success, else an error code to show.
  virtual int reloadUserData(int loadType, bool withDialogs) = 0;
  virtual bool isTokenAssignedForKey(const JX_key_id& keyId, TokenType tokenType) = 0;
  // True when every key assignment of the user is an OS-token assignment.
  virtual bool allKeysOnOsToken() = 0;
  virtual bool hasToken(TokenType tokenType) = 0;
  virtual bool wasSyncWarningShown() = 0;
  // Stored locally since the last load that reached the server.
  virtual bool isUnsynchronised() = 0;
};

class IPasswordControl {
 public:
  virtual ~IPasswordControl() = default;
  virtual bool isAuthenticated() = 0;
  virtual void keysUnloaded() = 0;
};

class ISmartcardControl {
 public:
  virtual ~ISmartcardControl() = default;
  // With the card or with the recovery password.
  virtual bool isAuthenticated() = 0;
  virtual bool isAuthenticatedWithCard() = 0;
  virtual void keysUnloaded() = 0;
};

// The dialogs the controller itself opens or ends.
class IAuthDialogs {
 public:
  virtual ~IAuthDialogs() = default;
  // Closes running dialogs; every dialog answers cancelled until abortComplete.
  virtual void abort() = 0;
  virtual void abortComplete() = 0;
  virtual bool showError(unsigned code) = 0;
  virtual bool showMessage(unsigned messageId) = 0;
};

class IKeyManager {
 public:
  virtual ~IKeyManager() = default;
  virtual int getUserLoadedKeyCount(const WCHAR* account) = 0;
};

class IPostAuthSync {
 public:
  virtual ~IPostAuthSync() = default;
  virtual void start(bool resetUser, bool showDialogs) = 0;
  virtual void stop() = 0;
  // Ends the synchronisation thread and waits for it.
  virtual void end() = 0;
};

class IPingedUsers {
 public:
  virtual ~IPingedUsers() = default;
  virtual void clear() = 0;
};

// The card monitor watching the reader of an authenticated smartcard.
class IReaderMonitor {
 public:
  virtual ~IReaderMonitor() = default;
  // Waits for the monitor thread unless called on it.
  virtual void stopMonitor(auth::IReaderNotifyTarget* target) = 0;
};

// Finding the user, authenticating and loading keys: the controller operations that run on
// the controller thread and may change the controller's state (setState). Each takes the
// controller lock around its own uses of the loaded user, the controls and the key manager,
// and never across a dialog or a server request.
class IAuthOperations {
 public:
  virtual ~IAuthOperations() = default;
  virtual bool getUserAndData(bool silent, bool askForName, bool domainOnly) = 0;
  virtual AuthResult authenticateUser(bool suppressUI, bool allowUserChange) = 0;
  virtual AuthResult doOStoken() = 0;
  // 0 on success, else an error code to show.
  virtual int reloadAuthenticationKeys(bool fromPingedUsers, bool silent) = 0;
  virtual void unloadAuthenticationKeys() = 0;
  virtual void unloadCredentialKeys(TokenType tokenType) = 0;
  // The recovery dialog for the recovery credential (0 password, 1 smartcard), which is only
  // read. 0 on success, with nextStep the credential recovered (0 password, 1 smartcard);
  // otherwise nextStep is the dialog's next step (3 change user, 4 choose another credential,
  // 5 cancel).
  virtual int startRecoverCredential(int& recoveryCredential, int& nextStep,
                                     bool& changesAllowed) = 0;
  virtual void chooseRecoveryCredential(int& recoveryCredential) = 0;
};

// What one controller owns.
struct ControllerParts {
  std::unique_ptr<IUserDataControl> user;
  std::unique_ptr<IPasswordControl> password;
  std::unique_ptr<ISmartcardControl> smartcard;
  std::unique_ptr<IAuthDialogs> dialogs;
  std::unique_ptr<IKeyManager> keyManager;
  std::unique_ptr<IPostAuthSync> postAuthSync;
  std::unique_ptr<IPingedUsers> pingedUsers;
  std::unique_ptr<IAuthOperations> operations;
};

struct AuthDependencies {
  std::shared_ptr<IAuthPolicy> policy;
  std::shared_ptr<IVaultClient> vault;
  std::shared_ptr<ICoreService> core;
  std::shared_ptr<IServerRequests> serverRequests;
  std::shared_ptr<IOsToken> osToken;
  std::shared_ptr<ILastLogon> lastLogon;
  std::shared_ptr<IBroadcast> broadcast;
  // Makes the parts of a new controller, bound to it; every part is set.
  std::function<ControllerParts(AuthControl&)> makeControllerParts;
};

}  // namespace vyr::zph::authprovider
