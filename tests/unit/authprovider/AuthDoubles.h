// Doubles of the controller's collaborators. They share one World: a log of every call in
// order, the knobs the tests turn, and a wait for a log entry (bounded in real time only so
// that a failing test ends).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "authprovider/AuthControl.h"
#include "authprovider/AuthDependencies.h"
#include "authprovider/PostAuthSync.h"
#include "base/Exceptions.h"

namespace auth_doubles {

using namespace vyr::zph::authprovider;

struct World {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> log;

  // Policy, and how often it was fetched: once per query asked of the policy itself, once
  // per reader on its first query (a reader then answers from what it fetched).
  std::map<std::u16string, bool> bools;
  std::map<std::u16string, int> ints;
  int policyFetches = 0;
  // Vault.
  unsigned lockedAccessMs = 600000000;
  // User data.
  bool userLoaded = false;
  std::u16string logonName = u"DOM\\alice";
  std::u16string hint = u"DOM\\alice";
  std::vector<TokenType> tokens{TOKEN_PASSWORD};
  bool allKeysOnOsToken = false;
  bool keyOnOsToken = false;
  int reloadUserResult = 0;
  // Credentials.
  bool passwordAuthenticated = false;
  bool smartcardAuthenticated = false;
  bool osTokenAuthenticated = false;
  int loadedKeyCount = 1;
  // Operations.
  bool userFound = true;
  bool foundUserLoads = true;
  std::deque<AuthResult> authResults;  // empty: AUTH_SUCCESS
  AuthResult osTokenResult = AUTH_SUCCESS;
  int reloadKeysResult = 0;
  bool reloadDropsUser = false;
  bool blockInDialog = false;
  bool aborted = false;
  // abortComplete clears the abort, then waits while this is set.
  bool holdAbortComplete = false;
  // authenticateUser asks for a load and then fails (a vault reply garbled after the load).
  bool failAfterLoad = false;
  bool unloadSucceeds = true;
  // reloadAuthenticationKeys waits for the server while this is set.
  bool holdReload = false;
  // startRecoverCredential: 0 with the credential recovered (0 password, 1 smartcard), or
  // another result with the dialog's next step (3 change user, 4 another credential, 5 cancel).
  int recoverResult = 0;
  int recoveredCredential = 0;
  int recoverNextStep = 5;
  bool lastLogonThrows = false;
  bool throwInAuthenticate = false;
  bool throwNonStandard = false;
  bool holdGetUser = false;

  void record(const std::string& entry) {
    std::lock_guard<std::mutex> guard(lock);
    log.push_back(entry);
    changed.notify_all();
  }
  int countPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(lock);
    int n = 0;
    for (const auto& e : log) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  bool waitForPrefixes(const std::string& a, const std::string& b, int total) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] {
      int n = 0;
      for (const auto& e : log) n += e.rfind(a, 0) == 0 || e.rfind(b, 0) == 0;
      return n >= total;
    });
  }
  // Waits until `later` follows the last `first` in the log.
  bool waitForAfter(const std::string& first, const std::string& later) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] {
      bool seen = false, after = false;
      for (const auto& e : log) {
        if (e == first)
          seen = true, after = false;
        else if (seen && e == later)
          after = true;
      }
      return after;
    });
  }
  int count(const std::string& entry) {
    std::lock_guard<std::mutex> guard(lock);
    int n = 0;
    for (const auto& e : log) n += e == entry;
    return n;
  }
  bool waitFor(const std::string& entry, int times = 1) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] {
      int n = 0;
      for (const auto& e : log) n += e == entry;
      return n >= times;
    });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return log;
  }
  // Entries from the first one equal to `from` on.
  std::vector<std::string> since(const std::string& from) {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    bool on = false;
    for (const auto& e : log) {
      on = on || e == from;
      if (on) out.push_back(e);
    }
    return out;
  }
  template <typename T>
  T get(const T& field) {
    std::lock_guard<std::mutex> guard(lock);
    return field;
  }
  template <typename F>
  void set(F change) {
    std::lock_guard<std::mutex> guard(lock);
    change();
    changed.notify_all();
  }
};

inline std::string utf8(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}

// The policy values as one fetch found them.
struct PolicyValues {
  std::map<std::u16string, bool> bools;
  std::map<std::u16string, int> ints;

  template <typename T>
  static bool find(const std::map<std::u16string, T>& values, const WCHAR* key, T* out) {
    auto it = values.find(key);
    if (it == values.end()) return false;
    *out = it->second;
    return true;
  }
};

// One reader: fetches on its first query and keeps what it found.
class PolicyReader : public IAuthPolicy {
 public:
  explicit PolicyReader(std::shared_ptr<World> w) : w_(std::move(w)) {}
  bool getBool(const WCHAR* key, bool* out) override {
    return PolicyValues::find(values().bools, key, out);
  }
  bool getInt(const WCHAR* key, int* out) override {
    return PolicyValues::find(values().ints, key, out);
  }

 private:
  const PolicyValues& values() {
    if (!fetched_) {
      std::lock_guard<std::mutex> guard(w_->lock);
      ++w_->policyFetches;
      values_ = PolicyValues{w_->bools, w_->ints};
      fetched_ = true;
    }
    return values_;
  }

  std::shared_ptr<World> w_;
  bool fetched_ = false;
  PolicyValues values_;
};

class Policy : public IAuthPolicy {
 public:
  explicit Policy(std::shared_ptr<World> w) : w_(std::move(w)) {}
  bool getBool(const WCHAR* key, bool* out) override { return PolicyReader(w_).getBool(key, out); }
  bool getInt(const WCHAR* key, int* out) override { return PolicyReader(w_).getInt(key, out); }
  std::unique_ptr<IAuthPolicy> reader() override { return std::make_unique<PolicyReader>(w_); }

 private:
  std::shared_ptr<World> w_;
};

class Vault : public IVaultClient {
 public:
  explicit Vault(std::shared_ptr<World> w) : w_(std::move(w)) {}
  int save_bkeys(JX_encryption_keys& out) override {
    w_->record("vault.save_bkeys");
    std::lock_guard<std::mutex> guard(keysLock);
    if (outOfMemory) throw std::bad_alloc();
    out = keys;
    return status;
  }
  int set_locked_state(int state) override {
    w_->record("vault.set_locked_state " + std::to_string(state));
    return 0;
  }
  int remove_sso_data(const WCHAR* sid) override {
    w_->record(sid == nullptr ? "vault.remove_sso_data" : "vault.remove_sso_data sid");
    return 0;
  }
  int check_user_bkeys_locked_access(const WCHAR* sid, unsigned* value) override {
    w_->record("vault.check_user_bkeys_locked_access " + utf8(sid));
    *value = w_->get(w_->lockedAccessMs);
    return 0;
  }
  std::mutex keysLock;
  JX_encryption_keys keys;
  int status = 0;
  bool outOfMemory = false;

 private:
  std::shared_ptr<World> w_;
};

class OsToken : public IOsToken {
 public:
  explicit OsToken(std::shared_ptr<World> w) : w_(std::move(w)) {}
  bool isAuthenticated() override { return w_->get(w_->osTokenAuthenticated); }
  void keysUnloaded() override { w_->record("ostoken.keysUnloaded"); }
  void resetInitPending() override { w_->record("ostoken.resetInitPending"); }

 private:
  std::shared_ptr<World> w_;
};

class LastLogon : public ILastLogon {
 public:
  explicit LastLogon(std::shared_ptr<World> w) : w_(std::move(w)) {}
  void setLastUserLogon(const std::u16string& id) override {
    w_->record("lastLogon " + utf8(id));
    // What a full or read-only client database answers.
    if (w_->get(w_->lastLogonThrows))
      throw vyr::zph::db::ExecDatabaseFailed("database or disk is full", "test", 1);
  }

 private:
  std::shared_ptr<World> w_;
};

class Broadcast : public IBroadcast {
 public:
  explicit Broadcast(std::shared_ptr<World> w) : w_(std::move(w)) {}
  void notifyChange() override { w_->record("broadcast"); }

 private:
  std::shared_ptr<World> w_;
};

class User : public IUserDataControl {
 public:
  explicit User(std::shared_ptr<World> w) : w_(std::move(w)) {}
  bool isUserLoaded() override { return w_->get(w_->userLoaded); }
  std::u16string logonName() override { return w_->get(w_->logonName); }
  std::u16string directoryId() override { return u"dir-alice"; }
  std::u16string hintText() override { return w_->get(w_->hint); }
  std::u16string hintTypeName() override { return u"Hint_Name"; }
  int reloadUserData(int loadType, bool withDialogs) override {
    w_->record("user.reloadUserData " + std::to_string(loadType) +
               (withDialogs ? " dialogs" : " silent"));
    const int result = w_->get(w_->reloadUserResult);
    if (result == 0) w_->set([&] { w_->userLoaded = true; });
    return result;
  }
  bool isTokenAssignedForKey(const JX_key_id&, TokenType type) override {
    return type == TOKEN_OS && w_->get(w_->keyOnOsToken);
  }
  bool allKeysOnOsToken() override { return w_->get(w_->allKeysOnOsToken); }
  bool hasToken(TokenType type) override {
    std::lock_guard<std::mutex> guard(w_->lock);
    for (TokenType t : w_->tokens)
      if (t == type) return true;
    return false;
  }
  bool wasSyncWarningShown() override { return false; }
  bool isUnsynchronised() override { return false; }

 private:
  std::shared_ptr<World> w_;
};

class Password : public IPasswordControl {
 public:
  explicit Password(std::shared_ptr<World> w) : w_(std::move(w)) {}
  bool isAuthenticated() override { return w_->get(w_->passwordAuthenticated); }
  void keysUnloaded() override {
    w_->record("password.keysUnloaded");
    w_->set([&] { w_->passwordAuthenticated = false; });
  }

 private:
  std::shared_ptr<World> w_;
};

class Smartcard : public ISmartcardControl {
 public:
  explicit Smartcard(std::shared_ptr<World> w) : w_(std::move(w)) {}
  bool isAuthenticated() override { return w_->get(w_->smartcardAuthenticated); }
  bool isAuthenticatedWithCard() override { return w_->get(w_->smartcardAuthenticated); }
  void keysUnloaded() override { w_->record("smartcard.keysUnloaded"); }

 private:
  std::shared_ptr<World> w_;
};

class Dialogs : public IAuthDialogs {
 public:
  explicit Dialogs(std::shared_ptr<World> w) : w_(std::move(w)) {}
  void abort() override {
    w_->set([&] { w_->aborted = true; });
    w_->record("dialogs.abort");
  }
  void abortComplete() override {
    w_->set([&] { w_->aborted = false; });
    w_->record("dialogs.abortComplete");
    std::unique_lock<std::mutex> guard(w_->lock);
    w_->changed.wait(guard, [&] { return !w_->holdAbortComplete; });
  }
  bool showError(unsigned code) override {
    w_->record("dialogs.showError " + std::to_string(code));
    return true;
  }
  bool showMessage(unsigned id) override {
    w_->record("dialogs.showMessage " + std::to_string(id));
    return true;
  }

 private:
  std::shared_ptr<World> w_;
};

class KeyManager : public IKeyManager {
 public:
  explicit KeyManager(std::shared_ptr<World> w) : w_(std::move(w)) {}
  int getUserLoadedKeyCount(const WCHAR* account) override {
    w_->record("keys.count " + (account ? utf8(account) : std::string("null")));
    return w_->get(w_->loadedKeyCount);
  }

 private:
  std::shared_ptr<World> w_;
};

class PostAuthSync : public IPostAuthSync {
 public:
  explicit PostAuthSync(std::shared_ptr<World> w) : w_(std::move(w)) {}
  void start(bool resetUser, bool) override {
    w_->record(std::string("sync.start ") + (resetUser ? "reset" : "keep"));
  }
  void stop() override { w_->record("sync.stop"); }
  void end() override { w_->record("sync.end"); }

 private:
  std::shared_ptr<World> w_;
};

class PingedUsers : public IPingedUsers {
 public:
  explicit PingedUsers(std::shared_ptr<World> w) : w_(std::move(w)) {}
  void clear() override { w_->record("pinged.clear"); }

 private:
  std::shared_ptr<World> w_;
};

class Operations : public IAuthOperations {
 public:
  Operations(std::shared_ptr<World> w, AuthControl& control)
      : w_(std::move(w)), control_(control) {}
  bool getUserAndData(bool silent, bool askForName, bool domainOnly) override {
    w_->record(std::string("ops.getUserAndData") + (silent ? " silent" : "") +
               (askForName ? " ask" : "") + (domainOnly ? " domain" : ""));
    {
      std::unique_lock<std::mutex> guard(w_->lock);
      w_->changed.wait(guard, [&] { return !w_->holdGetUser; });
    }
    const bool found = w_->get(w_->userFound);
    if (found && w_->get(w_->foundUserLoads)) w_->set([&] { w_->userLoaded = true; });
    return found;
  }
  AuthResult authenticateUser(bool suppressUI, bool allowUserChange) override {
    w_->record(std::string("ops.authenticateUser") + (suppressUI ? " silent" : "") +
               (allowUserChange ? " change" : ""));
    {
      std::unique_lock<std::mutex> guard(w_->lock);
      if (w_->throwNonStandard) throw 42;
      if (w_->throwInAuthenticate)
        throw vyr::zph::authprovider::UnloadKeysFailed("unload failed", "test", 1);
      if (w_->blockInDialog) {
        w_->log.push_back("ops.dialog waiting");
        w_->changed.notify_all();
        w_->changed.wait(guard, [&] { return w_->aborted; });
        w_->log.push_back("ops.dialog aborted");
        w_->changed.notify_all();
        return AUTH_FAILED;
      }
      if (w_->failAfterLoad) {
        control_.keyLoadRequested();
        return AUTH_FAILED;
      }
      AuthResult r = AUTH_SUCCESS;
      if (!w_->authResults.empty()) {
        r = w_->authResults.front();
        w_->authResults.pop_front();
      }
      // A success has loaded the credential's keys.
      if (r == AUTH_SUCCESS) control_.keyLoadRequested();
      return r;
    }
  }
  AuthResult doOStoken() override {
    w_->record("ops.doOStoken");
    const AuthResult r = w_->get(w_->osTokenResult);
    if (r == AUTH_SUCCESS) {
      control_.keyLoadRequested();
      w_->set([&] { w_->osTokenAuthenticated = true; });
      control_.setState(USER_AUTHENTICATED);
    }
    return r;
  }
  int reloadAuthenticationKeys(bool fromPinged, bool silent) override {
    w_->record(std::string("ops.reloadAuthenticationKeys") + (fromPinged ? " pinged" : "") +
               (silent ? " silent" : ""));
    {
      std::unique_lock<std::mutex> guard(w_->lock);
      if (w_->holdReload) {
        w_->log.push_back("ops.reload waiting");
        w_->changed.notify_all();
        w_->changed.wait(guard, [&] { return !w_->holdReload; });
      }
    }
    if (w_->get(w_->reloadDropsUser)) {
      w_->set([&] { w_->userLoaded = false; });
      control_.setState(NO_USER);
    }
    return w_->get(w_->reloadKeysResult);
  }
  void unloadAuthenticationKeys() override {
    w_->record("ops.unloadAuthenticationKeys");
    if (w_->get(w_->unloadSucceeds)) control_.allKeysUnloaded();
  }
  void unloadCredentialKeys(TokenType type) override {
    w_->record("ops.unloadCredentialKeys " + std::to_string(type));
  }
  // As the real operation: the recovery credential is only read; nextStep carries the
  // credential recovered on success and the dialog's next step otherwise.
  int startRecoverCredential(int&, int& nextStep, bool& changesAllowed) override {
    w_->record(std::string("ops.startRecoverCredential") + (changesAllowed ? " changes" : ""));
    std::lock_guard<std::mutex> guard(w_->lock);
    nextStep = w_->recoverResult == 0 ? w_->recoveredCredential : w_->recoverNextStep;
    w_->recoverNextStep = 5;  // the repeat finishes
    return w_->recoverResult;
  }
  void chooseRecoveryCredential(int&) override { w_->record("ops.chooseRecoveryCredential"); }

 private:
  std::shared_ptr<World> w_;
  AuthControl& control_;
};

class ReaderMonitor : public IReaderMonitor {
 public:
  explicit ReaderMonitor(std::shared_ptr<World> w) : w_(std::move(w)) {}
  void stopMonitor(vyr::zph::auth::IReaderNotifyTarget*) override {
    w_->record("reader.stopMonitor");
  }

 private:
  std::shared_ptr<World> w_;
};

struct Doubles {
  std::shared_ptr<World> world = std::make_shared<World>();
  std::shared_ptr<Vault> vault = std::make_shared<Vault>(world);
  // The real synchronisation over the user and operations doubles instead of its double.
  bool realSync = false;

  std::shared_ptr<AuthDependencies> dependencies() {
    auto deps = std::make_shared<AuthDependencies>();
    deps->policy = std::make_shared<Policy>(world);
    deps->vault = vault;
    deps->osToken = std::make_shared<OsToken>(world);
    deps->lastLogon = std::make_shared<LastLogon>(world);
    deps->broadcast = std::make_shared<Broadcast>(world);
    std::shared_ptr<World> w = world;
    std::shared_ptr<IAuthPolicy> policy = deps->policy;
    deps->makeControllerParts = [w, policy, real = realSync](AuthControl& control) {
      ControllerParts parts;
      parts.user = std::make_unique<User>(w);
      parts.password = std::make_unique<Password>(w);
      parts.smartcard = std::make_unique<Smartcard>(w);
      parts.dialogs = std::make_unique<Dialogs>(w);
      parts.keyManager = std::make_unique<KeyManager>(w);
      parts.postAuthSync = std::make_unique<PostAuthSync>(w);
      parts.pingedUsers = std::make_unique<PingedUsers>(w);
      parts.operations = std::make_unique<Operations>(w, control);
      if (real) {
        using vyr::zph::authprovider::PostAuthSync;
        parts.postAuthSync = std::make_unique<PostAuthSync>(
            PostAuthSync::kMinimumRetryMs, PostAuthSync::kMaximumRetryMs,
            PostAuthSync::kMultiplierTenths, PostAuthSync::kSuccessIntervalMs, policy,
            PostAuthSync::Controller{parts.user.get(), parts.operations.get(),
                                     &control.controllerLock()});
      }
      return parts;
    };
    return deps;
  }
};

}  // namespace auth_doubles
