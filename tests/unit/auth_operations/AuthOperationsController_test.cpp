// The operations under the real controller: a key request on the controller's thread finds
// the user, shows the authentication dialog and loads the key; KILL unloads it again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "AuthOperationsTestSupport.h"
#include "authprovider/AuthControl.h"
#include "base/ComputerName.h"
#include "dialogs/DialogJournal.h"

namespace authops_test {
namespace {

constexpr const char16_t* kKey = u"{11111111-0000-0000-0000-000000000001}";

class NoVault : public IVaultClient {
 public:
  int save_bkeys(JX_encryption_keys&) override { return 0; }
  int set_locked_state(int) override { return 0; }
  int remove_sso_data(const WCHAR*) override { return 0; }
  int check_user_bkeys_locked_access(const WCHAR*, unsigned*) override { return 0; }
};

class NoLastLogon : public ILastLogon {
 public:
  void setLastUserLogon(const std::u16string&) override {}
};

// The controller's views of the same objects the operations use.
class UserView : public IUserDataControl {
 public:
  explicit UserView(std::shared_ptr<IUserRecords> user) : m_user(std::move(user)) {}
  bool isUserLoaded() override { return m_user->isUserLoaded(); }
  std::u16string logonName() override { return text(Hint_Name); }
  std::u16string directoryId() override { return text(Hint_UUID); }
  std::u16string hintText() override { return m_user->getHint().value; }
  std::u16string hintTypeName() override { return u"Hint_Name"; }
  int reloadUserData(int loadType, bool) override {
    return m_user->reloadUserData(loadType, false, nullptr);
  }
  bool isTokenAssignedForKey(const JX_key_id& key, TokenType type) override {
    return m_user->isTokenAssignedForKey(key, type);
  }
  bool allKeysOnOsToken() override { return false; }
  bool hasToken(TokenType type) override {
    return type == TOKEN_PASSWORD && m_user->isPasswordAssigned();
  }
  bool wasSyncWarningShown() override { return false; }
  bool isUnsynchronised() override { return false; }

 private:
  std::u16string text(int type) {
    std::u16string out;
    m_user->getActiveUser(type, out);
    return out;
  }
  std::shared_ptr<IUserRecords> m_user;
};

class PasswordView : public IPasswordControl {
 public:
  explicit PasswordView(std::shared_ptr<IAuthPassword> p) : m_p(std::move(p)) {}
  bool isAuthenticated() override { return m_p->isAuthenticated(); }
  void keysUnloaded() override { m_p->keysUnloaded(); }

 private:
  std::shared_ptr<IAuthPassword> m_p;
};

class SmartcardView : public ISmartcardControl {
 public:
  explicit SmartcardView(std::shared_ptr<IAuthSmartcard> s) : m_s(std::move(s)) {}
  bool isAuthenticated() override { return m_s->isAuthenticated(); }
  bool isAuthenticatedWithCard() override { return m_s->isAuthenticatedWithCard(); }
  void keysUnloaded() override { m_s->keysUnloaded(); }

 private:
  std::shared_ptr<IAuthSmartcard> m_s;
};

class DialogsView : public IAuthDialogs {
 public:
  explicit DialogsView(std::shared_ptr<UiControl> ui) : m_ui(std::move(ui)) {}
  void abort() override { m_ui->abort(); }
  void abortComplete() override { m_ui->abortComplete(); }
  bool showError(unsigned code) override { return m_ui->showError(code); }
  bool showMessage(unsigned id) override { return m_ui->showMessage(nullptr, id); }

 private:
  std::shared_ptr<UiControl> m_ui;
};

class KeysView : public IKeyManager {
 public:
  explicit KeysView(std::shared_ptr<IAuthKeys> k) : m_k(std::move(k)) {}
  int getUserLoadedKeyCount(const WCHAR* account) override {
    return m_k->getUserLoadedKeyCount(account);
  }

 private:
  std::shared_ptr<IAuthKeys> m_k;
};

class SyncView : public IPostAuthSync {
 public:
  explicit SyncView(std::shared_ptr<IPostAuthSync> s) : m_s(std::move(s)) {}
  void start(bool reset, bool show) override { m_s->start(reset, show); }
  void stop() override { m_s->stop(); }
  void end() override {}

 private:
  std::shared_ptr<IPostAuthSync> m_s;
};

class PingedView : public IPingedUsers {
 public:
  explicit PingedView(std::shared_ptr<PingedUsers> p) : m_p(std::move(p)) {}
  void clear() override { m_p->clear(); }

 private:
  std::shared_ptr<PingedUsers> m_p;
};

class ControllerTest : public OperationsFixture {
 protected:
  std::shared_ptr<AuthDependencies> dependencies() {
    auto deps = std::make_shared<AuthDependencies>();
    policy->values[u"enable_auth_on_file_access"] = true;
    deps->policy = policy;
    deps->vault = std::make_shared<NoVault>();
    deps->osToken = osToken;
    deps->lastLogon = std::make_shared<NoLastLogon>();
    deps->broadcast = broadcast;
    deps->makeControllerParts = [this](AuthControl& control) {
      ControllerParts parts;
      parts.user = std::make_unique<UserView>(records);
      parts.password = std::make_unique<PasswordView>(password);
      parts.smartcard = std::make_unique<SmartcardView>(smartcard);
      parts.dialogs = std::make_unique<DialogsView>(ui);
      parts.keyManager = std::make_unique<KeysView>(keys);
      parts.postAuthSync = std::make_unique<SyncView>(postSync);
      parts.pingedUsers = std::make_unique<PingedView>(pinged);
      AuthOperationsParts p;
      p.controller = makeControllerAccess(control);
      p.policy = policy;
      p.broadcast = broadcast;
      p.users = factory;
      p.loadedUser = records;
      p.pingedUsers = pinged;
      p.password = password;
      p.smartcard = smartcard;
      p.osToken = osToken;
      p.keys = keys;
      p.sso = sso;
      p.identity = identity;
      p.lastLogon = lastLogonReader;
      p.postAuthSync = postSync;
      p.ui = ui;
      p.readers = readers;
      p.sleeper = sleeper;
      parts.operations = std::make_unique<AuthOperations>(std::move(p));
      return parts;
    };
    return deps;
  }
  // Bounded in real time only so that a failing test ends.
  static bool waitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(ControllerTest, AKeyRequestFindsTheUserAsksForThePasswordAndLoadsTheKey) {
  vyr::zph::base::setComputerNameQuery(
      [](COMPUTER_NAME_FORMAT, LPWSTR buffer, LPDWORD size) -> BOOL {
        return answerComputerName(u"WORKSTATION", buffer, size);
      });
  world->local = {passwordUser(u"EXAMPLE\\bob", u"id-bob")};
  writeScript("dialog Authenticate\ndone 0\nint Credential 1\ntext Password right\nend\n");
  {
    AuthControl control(dependencies());
    JX_key_id id(QL_guid(kKey).get_guid(), kProviderId, u"1");
    control.addEvent(std::make_shared<const AuthEvent>(GETKEY, REASON_PLAIN, id));
    ASSERT_TRUE(waitFor([&] { return control.state() == USER_AUTHENTICATED; }));
    EXPECT_EQ(control.lastCredential(), 1);
  }
  // The request preselected the password, which holds the key; KILL unloaded it again.
  const auto calls = vyr::zph::ui::journal::calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.front().find("preselected=1"), std::string::npos) << calls.front();
  EXPECT_EQ(keys->loads, std::vector<std::string>{"1:ikey-pw"});
  EXPECT_EQ(keys->unloadAlls, 1);
  EXPECT_FALSE(password->authenticated);
}

}  // namespace
}  // namespace authops_test
