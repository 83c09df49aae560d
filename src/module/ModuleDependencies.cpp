// The real wiring of the provider's collaborators: policy, vault driver, core service,
// broadcast, key manager, dialog bridge and the last-logon record are the system's own
// classes. Those whose classes are
// not built yet raise a traced NotImplemented (9001) at each call, which the provider and the
// controller handle as any other failure; nothing here fakes a result.
#include "module/ModuleDependencies.h"

#include <algorithm>
#include <string>

#include "authprovider/KeyManager.h"
#include "authprovider/UiControl.h"
#include "base/BroadcastNotify.h"
#include "base/Context.h"
#include "base/Exceptions.h"
#include "base/Policy.h"
#include "clients/JX_core_com.h"
#include "clients/NK_vault_driver_com.h"
#include "user/UserService.h"

namespace {

using namespace vyr::zph::authprovider;

[[noreturn]] void notAvailable(const char* what) {
  throw vyr::zph::base::NotImplemented(std::string(what) + " is not available yet.", ZPH_FILE,
                                       __LINE__);
}

// A reader per query: a reader serves one thread, and the controller asks from several.
class ModulePolicy : public IAuthPolicy {
 public:
  bool getBool(const WCHAR* key, bool* out) override {
    return vyr::zph::base::Policy().getBool(key, out);
  }
  bool getInt(const WCHAR* key, int* out) override {
    return vyr::zph::base::Policy().getInt(key, out);
  }
};

// SID texts are ASCII; the driver takes them narrow.
std::string narrowSid(const WCHAR* sid) {
  return sid == nullptr ? std::string()
                        : std::string(sid, sid + std::char_traits<char16_t>::length(sid));
}

// A driver client per operation, each with its own device handle.
class ModuleVault : public IVaultClient {
 public:
  int save_bkeys(JX_encryption_keys& out) override { return NK_vault_driver_com().save_bkeys(out); }
  int set_locked_state(int state) override { return NK_vault_driver_com().set_locked_state(state); }
  int remove_sso_data(const WCHAR* sid) override {
    const std::string text = narrowSid(sid);
    return NK_vault_driver_com().remove_sso_data(sid == nullptr ? nullptr : text.c_str());
  }
  int check_user_bkeys_locked_access(const WCHAR* sid, unsigned* value) override {
    const std::string text = narrowSid(sid);
    return NK_vault_driver_com().check_user_bkeys_locked_access(
        sid == nullptr ? nullptr : text.c_str(), value);
  }
};

// The service-mode client: the provider's user-mode thread reads the data channel's answer.
class ModuleCore : public ICoreService {
 public:
  HRESULT get_dc_response(int64_t serial, std::vector<uint8_t>& out) override {
    std::string answer;
    const HRESULT result = JX_core_com(1).get_dc_response(serial, answer);
    out.assign(answer.begin(), answer.end());
    std::fill(answer.begin(), answer.end(), '\0');
    return result;
  }
};

class PendingServerRequests : public IServerRequests {
 public:
  bool server_receive_ost(const std::vector<uint8_t>&, AuthControl*) override {
    notAvailable("UserSvrRequests::server_receive_ost");
  }
};

class PendingOsToken : public IOsToken {
 public:
  bool isAuthenticated() override { notAvailable("OStokenPlugin::isAuthenticated"); }
  void keysUnloaded() override { notAvailable("OStokenPlugin::keysUnloaded"); }
  void resetInitPending() override { notAvailable("OStokenPlugin::resetInitPending"); }
};

// A new service on a new context for the one store, as every user of the database does.
class ModuleLastLogon : public ILastLogon {
 public:
  void setLastUserLogon(const std::u16string& directoryId) override {
    vyr::zph::user::UserService(std::make_shared<vyr::zph::base::Context>())
        .setLastUserLogon(directoryId);
  }
};

class ModuleBroadcast : public IBroadcast {
 public:
  void notifyChange() override { QL_broadcast_notify(); }
};

class PendingUser : public IUserDataControl {
 public:
  bool isUserLoaded() override { notAvailable("UserDataControl::isUserLoaded"); }
  std::u16string logonName() override { notAvailable("UserDataControl::getActiveUser"); }
  std::u16string directoryId() override { notAvailable("UserDataControl::getActiveUser"); }
  std::u16string hintText() override { notAvailable("UserDataControl::getHint"); }
  std::u16string hintTypeName() override { notAvailable("UserDataControl::getHint"); }
  int reloadUserData(int, bool) override { notAvailable("UserDataControl::reloadUserData"); }
  bool isTokenAssignedForKey(const JX_key_id&, TokenType) override {
    notAvailable("UserDataControl::isTokenAssignedForKey");
  }
  bool allKeysOnOsToken() override { notAvailable("UserDataControl::getKeyAssignments"); }
  bool hasToken(TokenType) override { notAvailable("UserDataControl::getTokens"); }
  bool wasSyncWarningShown() override { notAvailable("UserDataControl::wasSyncWarningShown"); }
};

class PendingPassword : public IPasswordControl {
 public:
  bool isAuthenticated() override { notAvailable("PasswordControl::isAuthenticated"); }
  void keysUnloaded() override { notAvailable("PasswordControl::keysUnloaded"); }
};

class PendingSmartcard : public ISmartcardControl {
 public:
  bool isAuthenticated() override { notAvailable("SmartcardControl::isAuthenticated"); }
  bool isAuthenticatedWithCard() override { notAvailable("SmartcardControl::isAuthenticated"); }
  void keysUnloaded() override { notAvailable("SmartcardControl::keysUnloaded"); }
};

class ModuleUiPolicy : public iUiPolicy {
 public:
  bool getBool(const QL_string& key, bool* out) override {
    return vyr::zph::base::Policy().getBool(key, out);
  }
  bool getString(const QL_string& key, QL_string& out) override {
    return vyr::zph::base::Policy().getString(key, out);
  }
};

class PendingUiUserData : public iUiUserData {
 public:
  void getLogonName(UserDataControl*, QL_string&) override {
    notAvailable("UserDataControl::getActiveUser");
  }
  int getPasswordState(UserDataControl*) override {
    notAvailable("UserDataControl::getPasswordState");
  }
  int getPasswordAutoId(UserDataControl*) override {
    notAvailable("UserDataControl::getPasswordAutoId");
  }
  int getScPkiAutoId(UserDataControl*) override { notAvailable("UserDataControl::getScPkiAutoId"); }
};

// The dialog bridge of one controller; the controller's own dialogs show no user.
class ModuleDialogs : public IAuthDialogs {
 public:
  void abort() override { m_ui.abort(); }
  void abortComplete() override { m_ui.abortComplete(); }
  bool showError(unsigned code) override { return m_ui.showError(code); }
  bool showMessage(unsigned messageId) override { return m_ui.showMessage(nullptr, messageId); }

 private:
  ModuleUiPolicy m_policy;
  PendingUiUserData m_userData;
  UiControl m_ui{&m_policy, &m_userData};
};

class ModuleKeyManager : public IKeyManager {
 public:
  int getUserLoadedKeyCount(const WCHAR* account) override {
    return m_keys.getUserLoadedKeyCount(account);
  }

 private:
  KeyManager m_keys;
};

// Made with retries from 60000 to 3840000 ms, back-off 20 tenths, success interval 7200000 ms.
class PendingPostAuthSync : public IPostAuthSync {
 public:
  void start(bool, bool) override { notAvailable("PostAuthSync::start"); }
  void stop() override { notAvailable("PostAuthSync::stop"); }
  void end() override { notAvailable("PostAuthSync::end"); }
};

class PendingPingedUsers : public IPingedUsers {
 public:
  void clear() override { notAvailable("PingedUsers::clear"); }
};

class PendingOperations : public IAuthOperations {
 public:
  bool getUserAndData(bool, bool, bool) override { notAvailable("AuthControl::getUserAndData"); }
  AuthResult authenticateUser(bool, bool) override {
    notAvailable("AuthControl::authenticateUser");
  }
  AuthResult doOStoken() override { notAvailable("AuthControl::doOStoken"); }
  int reloadAuthenticationKeys(bool, bool) override {
    notAvailable("AuthControl::reloadAuthenticationKeys");
  }
  void unloadAuthenticationKeys() override {
    notAvailable("AuthControl::unloadAuthenticationKeys");
  }
  void unloadCredentialKeys(TokenType) override {
    notAvailable("AuthControl::unloadCredentialKeys");
  }
  int startRecoverCredential(int&, int&, bool&) override {
    notAvailable("AuthControl::startRecoverCredential");
  }
  void chooseRecoveryCredential(int&) override {
    notAvailable("AuthControl::chooseRecoveryCredential");
  }
};

}  // namespace

std::shared_ptr<const AuthDependencies> zph_module_dependencies() {
  static const std::shared_ptr<const AuthDependencies> dependencies = [] {
    auto deps = std::make_shared<AuthDependencies>();
    deps->policy = std::make_shared<ModulePolicy>();
    deps->vault = std::make_shared<ModuleVault>();
    deps->core = std::make_shared<ModuleCore>();
    deps->serverRequests = std::make_shared<PendingServerRequests>();
    deps->osToken = std::make_shared<PendingOsToken>();
    deps->lastLogon = std::make_shared<ModuleLastLogon>();
    deps->broadcast = std::make_shared<ModuleBroadcast>();
    deps->makeControllerParts = [](AuthControl&) {
      ControllerParts parts;
      parts.user = std::make_unique<PendingUser>();
      parts.password = std::make_unique<PendingPassword>();
      parts.smartcard = std::make_unique<PendingSmartcard>();
      parts.dialogs = std::make_unique<ModuleDialogs>();
      parts.keyManager = std::make_unique<ModuleKeyManager>();
      parts.postAuthSync = std::make_unique<PendingPostAuthSync>();
      parts.pingedUsers = std::make_unique<PendingPingedUsers>();
      parts.operations = std::make_unique<PendingOperations>();
      return parts;
    };
    return std::shared_ptr<const AuthDependencies>(std::move(deps));
  }();
  return dependencies;
}
