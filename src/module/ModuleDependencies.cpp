// The real wiring of the provider's collaborators and of each controller's parts, all the
// system's own classes; the controller's interfaces reach them through ModuleAdapters.
#include "module/ModuleDependencies.h"

#include <algorithm>
#include <string>

#include "auth/ReaderFactory.h"
#include "authprovider/AuthControl.h"
#include "authprovider/AuthOperations.h"
#include "authprovider/AuthOperationsSystem.h"
#include "authprovider/OStokenPlugin.h"
#include "authprovider/PostAuthSync.h"
#include "authprovider/SmartcardControlCredential.h"
#include "base/BroadcastNotify.h"
#include "base/Context.h"
#include "clients/JX_core_com.h"
#include "clients/NK_vault_driver_com.h"
#include "module/ModuleAdapters.h"
#include "user/UserService.h"

namespace {

using namespace vyr::zph::authprovider;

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

// The controller's parts and its operations share one loaded user, one dialog bridge, one
// set of credential controls and one key manager.
ControllerParts makeParts(const AuthDependencies& deps,
                          const std::shared_ptr<OStokenPlugin>& osToken, AuthControl& control) {
  auto ui = makeModuleUi();
  auto loadedUser = std::make_shared<UserDataRecords>();
  // Read under the controller lock by the card-monitor, lock-timer and synchronisation threads.
  loadedUser->control()->setReplacementLock(&control.controllerLock());
  auto users = std::make_shared<UserDataRecordsFactory>();
  auto pinged = std::make_shared<PingedUsers>(users);
  auto password = std::make_shared<PasswordControl>(ui.get());
  auto smartcard = std::make_shared<SmartcardControl>(ui.get());
  auto keys = std::make_shared<KeyManagerKeys>();
  auto syncLink = std::make_shared<SyncLink>();

  ControllerParts parts;
  parts.user = std::make_unique<ModuleUserData>(loadedUser, ui);
  parts.password = std::make_unique<ModulePassword>(password);
  parts.smartcard = std::make_unique<ModuleSmartcard>(smartcard);
  parts.dialogs = std::make_unique<ModuleDialogs>(ui);
  parts.keyManager = std::make_unique<ModuleKeyManager>(keys);
  parts.pingedUsers = std::make_unique<ModulePingedUsers>(pinged);

  AuthOperationsParts operations;
  operations.controller = makeControllerAccess(control);
  operations.policy = deps.policy;
  operations.broadcast = deps.broadcast;
  operations.users = users;
  operations.loadedUser = loadedUser;
  operations.pingedUsers = pinged;
  operations.password = std::make_shared<PasswordControlCredential>(password);
  operations.smartcard = std::make_shared<SmartcardControlCredential>(smartcard);
  operations.osToken = osToken;
  operations.keys = keys;
  operations.sso = std::make_shared<VaultSsoSource>();
  operations.identity = std::make_shared<SystemIdentity>();
  operations.lastLogon = std::make_shared<UserServiceLastLogon>();
  operations.postAuthSync = syncLink;
  operations.ui = ui;
  operations.readers = std::make_shared<vyr::zph::auth::PcscReaderFactory>();
  operations.sleeper = std::make_shared<SystemSleeper>();
  parts.operations = std::make_unique<AuthOperations>(std::move(operations));

  // Made last: it works on the user and the operations. ~AuthControl ends it before the parts
  // go, and the operations (which reach it through the link) go before it.
  auto sync = std::make_unique<PostAuthSync>(
      PostAuthSync::kMinimumRetryMs, PostAuthSync::kMaximumRetryMs, PostAuthSync::kMultiplierTenths,
      PostAuthSync::kSuccessIntervalMs, deps.policy,
      PostAuthSync::Controller{parts.user.get(), parts.operations.get(),
                               &control.controllerLock()});
  syncLink->bind(sync.get());
  parts.postAuthSync = std::move(sync);
  return parts;
}

}  // namespace

std::shared_ptr<const AuthDependencies> zph_module_dependencies() {
  static const std::shared_ptr<const AuthDependencies> dependencies = [] {
    auto deps = std::make_shared<AuthDependencies>();
    // One OS-token plug-in for the process.
    auto osToken = std::make_shared<OStokenPlugin>();
    deps->policy = std::make_shared<ModulePolicy>();
    deps->vault = std::make_shared<ModuleVault>();
    deps->core = std::make_shared<ModuleCore>();
    deps->serverRequests = std::make_shared<ModuleServerRequests>();
    deps->osToken = osToken;
    deps->lastLogon = std::make_shared<ModuleLastLogon>();
    deps->broadcast = std::make_shared<ModuleBroadcast>();
    const AuthDependencies* shared = deps.get();
    deps->makeControllerParts = [shared, osToken](AuthControl& control) {
      return makeParts(*shared, osToken, control);
    };
    return std::shared_ptr<const AuthDependencies>(std::move(deps));
  }();
  return dependencies;
}
