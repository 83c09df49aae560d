// The real wiring of the provider's collaborators. Those whose classes are not built yet
// raise a traced NotImplemented (9001) at each call, which the provider and the controller
// handle as any other failure; nothing here fakes a result.
#include "module/ModuleDependencies.h"

#include <string>

#include "base/Exceptions.h"

namespace {

using namespace vyr::zph::authprovider;

[[noreturn]] void notAvailable(const char* what) {
  throw vyr::zph::base::NotImplemented(std::string(what) + " is not available yet.", ZPH_FILE, __LINE__);
}

class PendingPolicy : public IAuthPolicy {
 public:
  bool getBool(const WCHAR*, bool*) override { notAvailable("Policy::getBool"); }
  bool getInt(const WCHAR*, int*) override { notAvailable("Policy::getInt"); }
};

class PendingVault : public IVaultClient {
 public:
  int save_bkeys(JX_encryption_keys&) override { notAvailable("NK_vault_driver_com::save_bkeys"); }
  int set_locked_state(int) override { notAvailable("NK_vault_driver_com::set_locked_state"); }
  int remove_sso_data(const WCHAR*) override { notAvailable("NK_vault_driver_com::remove_sso_data"); }
  int check_user_bkeys_locked_access(const WCHAR*, unsigned*) override {
    notAvailable("NK_vault_driver_com::check_user_bkeys_locked_access");
  }
};

class PendingCore : public ICoreService {
 public:
  HRESULT get_dc_response(int64_t, std::vector<uint8_t>&) override { notAvailable("JX_core_com::get_dc_response"); }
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

class PendingLastLogon : public ILastLogon {
 public:
  void setLastUserLogon(const std::u16string&) override { notAvailable("UserService::setLastUserLogon"); }
};

class PendingBroadcast : public IBroadcast {
 public:
  void notifyChange() override { notAvailable("QL_broadcast_notify"); }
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

class PendingDialogs : public IAuthDialogs {
 public:
  void abort() override { notAvailable("UiControl::abort"); }
  void abortComplete() override { notAvailable("UiControl::abortComplete"); }
  bool showError(unsigned) override { notAvailable("UiControl::showError"); }
  bool showMessage(unsigned) override { notAvailable("UiControl::showMessage"); }
};

class PendingKeyManager : public IKeyManager {
 public:
  int getUserLoadedKeyCount(const WCHAR*) override { notAvailable("KeyManager::getUserLoadedKeyCount"); }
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
  AuthResult authenticateUser(bool, bool) override { notAvailable("AuthControl::authenticateUser"); }
  AuthResult doOStoken() override { notAvailable("AuthControl::doOStoken"); }
  int reloadAuthenticationKeys(bool, bool) override { notAvailable("AuthControl::reloadAuthenticationKeys"); }
  void unloadAuthenticationKeys() override { notAvailable("AuthControl::unloadAuthenticationKeys"); }
  void unloadCredentialKeys(TokenType) override { notAvailable("AuthControl::unloadCredentialKeys"); }
  int startRecoverCredential(int&, int&, bool&) override { notAvailable("AuthControl::startRecoverCredential"); }
  void chooseRecoveryCredential(int&) override { notAvailable("AuthControl::chooseRecoveryCredential"); }
};

}  // namespace

std::shared_ptr<const AuthDependencies> zph_module_dependencies() {
  static const std::shared_ptr<const AuthDependencies> dependencies = [] {
    auto deps = std::make_shared<AuthDependencies>();
    deps->policy = std::make_shared<PendingPolicy>();
    deps->vault = std::make_shared<PendingVault>();
    deps->core = std::make_shared<PendingCore>();
    deps->serverRequests = std::make_shared<PendingServerRequests>();
    deps->osToken = std::make_shared<PendingOsToken>();
    deps->lastLogon = std::make_shared<PendingLastLogon>();
    deps->broadcast = std::make_shared<PendingBroadcast>();
    deps->makeControllerParts = [](AuthControl&) {
      ControllerParts parts;
      parts.user = std::make_unique<PendingUser>();
      parts.password = std::make_unique<PendingPassword>();
      parts.smartcard = std::make_unique<PendingSmartcard>();
      parts.dialogs = std::make_unique<PendingDialogs>();
      parts.keyManager = std::make_unique<PendingKeyManager>();
      parts.postAuthSync = std::make_unique<PendingPostAuthSync>();
      parts.pingedUsers = std::make_unique<PendingPingedUsers>();
      parts.operations = std::make_unique<PendingOperations>();
      return parts;
    };
    return std::shared_ptr<const AuthDependencies>(std::move(deps));
  }();
  return dependencies;
}
