// Doubles of the operations' parts: a user store with a local database and a server that
// answer per hint, scripted credential controls, a key manager that records its calls, and
// a controller; the dialogs are the real bridge over the scripted library.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "authprovider/AuthOperations.h"
#include "authprovider/KeyManager.h"
#include "base/Exceptions.h"
#include "framework/QL_guid.h"
#include "unit/dialogs/DialogTestSupport.h"

namespace authops_test {

using namespace vyr::zph::authprovider;

// A computer-name query's answer of one name, asking for more room as the real query does.
BOOL answerComputerName(const std::u16string& name, LPWSTR buffer, LPDWORD size);

// A serialised Keys message with one key per status.
std::string keysWithStatuses(const std::vector<std::string>& statuses);

// The same type stands for a row in the local database, a row on the server and the user a record
// has loaded, and it is handed about by shared_ptr. A write through one holder is seen by the
// others, so local and server data that should differ need two specs.
struct UserSpec {
  std::u16string logonName;  // DOMAIN\user
  std::u16string userDn;
  std::u16string directoryId;
  std::u16string mail;
  std::u16string netBiosDomain;
  std::vector<vyr::zph::user::KeyAssignment> assignments;
  bool hasPassword = false;
  bool hasSmartcard = false;
  bool hasOsToken = false;
  std::string passwordKeys;
  std::string smartcardKeys;
  std::string smartcardRecoveryKeys;
  std::string osKeys;
  // Filled in even when hasOsToken is false, so getOsTokenData and getOsTokenKivComm answer with
  // these texts for a user who has no OS token. isOsAssigned is the getter that tells the two
  // cases apart.
  std::string osData = "protected key";
  std::string osKivComm = "protected private key";
  int passwordState = 3;
  int smartcardState = 3;
  int smartcardFailedAttempts = 0;
  int passwordUserAction = 0;
  int smartcardUserAction = 0;
  bool windowsLogonUser = false;
  bool unsynchronised = false;
  // Shown only to the matching hint type.
  std::u16string textFor(int hintType) const;
};

// A user with one usable password-token key.
std::shared_ptr<UserSpec> passwordUser(const std::u16string& logonName, const std::u16string& id);

// The local database and the server as the user service would see them.
struct UserWorld {
  std::vector<std::shared_ptr<UserSpec>> local;
  std::vector<std::shared_ptr<UserSpec>> server;
  bool serverTimesOut = false;
  int syncMode = 2;
  // Every load: "local DOMAIN\\bob" or "server ...".
  std::vector<std::string> loads;
  std::shared_ptr<UserSpec> find(const std::vector<std::shared_ptr<UserSpec>>& list,
                                 const UserHint& hint) const;
};

// m_user is the loaded user. Null means that none is loaded, and the inline getters that read it
// then give false, 0 or an empty string instead of failing. The hint and the chosen flag are kept
// separately and live on without a user.
class FakeUserRecords : public IUserRecords {
 public:
  explicit FakeUserRecords(std::shared_ptr<UserWorld> world) : m_world(std::move(world)) {}
  std::unique_ptr<IUserRecords> copy() const override;
  void assign(const IUserRecords& other) override;
  UserDataControl* control() override { return dialogs_test::someUser(); }
  int loadUserData(int loadType, const UserHint& hint, bool resetUser, iUiControl* ui) override;
  int reloadUserData(int loadType, bool resetUser, iUiControl* ui) override;
  // The lock is checked before the user goes. Just m_user is cleared: getHint still gives the last
  // hint and isUserChosen its last value, so a caller that wants a fresh start has to reset the
  // chosen flag itself.
  void dropUser() override {
    expectReplacementLockFree();
    m_user.reset();
  }
  bool isUserLoaded() const override { return m_user != nullptr; }
  void getActiveUser(int hintType, std::u16string& out) const override;
  void getUserInternalNetBiosServerID(std::u16string& out) const override;
  bool matchesHint(const UserHint& hint) const override;
  const UserHint& getHint() const override { return m_hint; }
  bool isUnsynchronised() const override { return m_user && m_user->unsynchronised; }
  bool isWindowsLogonUser() const override { return m_user && m_user->windowsLogonUser; }
  bool isUserChosen() const override { return m_chosen; }
  void setUserChosen(bool chosen) override { m_chosen = chosen; }
  bool anyCredentialAssigned() const override;
  bool isPasswordAssigned() const override { return m_user && m_user->hasPassword; }
  bool isScPkiAssigned() const override { return m_user && m_user->hasSmartcard; }
  bool isOsAssigned() const override { return m_user && m_user->hasOsToken; }
  int getTokenKeyAssignmentCount(int tokenType) const override;
  bool isTokenAssignedForKey(const JX_key_id& key, int tokenType) const override;
  bool anyCredentialAssignedForKey(const JX_key_id& key) const override;
  std::vector<vyr::zph::user::KeyAssignment> keyAssignments() const override;
  std::vector<vyr::zph::user::KeyAssignment> getKeyAssignments(
      const std::u16string& keyGuid) const override;
  std::string getPasswordAuthData() const override { return m_user ? m_user->passwordKeys : ""; }
  std::string getScPkiAuthData() const override { return m_user ? m_user->smartcardKeys : ""; }
  std::string getScPkiRecoveryAuthData() const override {
    return m_user ? m_user->smartcardRecoveryKeys : "";
  }
  std::string getOsTokenWrappedKeys() const override { return m_user ? m_user->osKeys : ""; }
  std::string getOsTokenData() const override { return m_user ? m_user->osData : ""; }
  std::string getOsTokenKivComm() const override { return m_user ? m_user->osKivComm : ""; }
  // Unlike the other OS token getters, this one also needs hasOsToken: a user with directoryId
  // id-bob and no OS token gives an empty string.
  std::u16string getOsTokenDirectoryId() const override {
    return m_user && m_user->hasOsToken ? m_user->directoryId : u"";
  }
  int getPasswordState() const override { return m_user ? m_user->passwordState : 0; }
  int getScPkiState() const override { return m_user ? m_user->smartcardState : 0; }
  int getScPkiFailedAttempts() const override {
    return m_user ? m_user->smartcardFailedAttempts : 0;
  }
  int getPasswordUserAction() const override { return m_user ? m_user->passwordUserAction : 0; }
  int getScPkiUserAction() const override { return m_user ? m_user->smartcardUserAction : 0; }
  // The action is written into the shared spec, not into this record, so it outlasts dropUser and
  // shows to whoever else holds the spec. Without a loaded user the call does nothing.
  void setPasswordUserAction(int action) override {
    if (m_user) m_user->passwordUserAction = action;
  }
  void setScPkiUserAction(int action) override {
    if (m_user) m_user->smartcardUserAction = action;
  }

  std::shared_ptr<UserSpec> spec() const { return m_user; }

  // A load takes the load mutex and then this lock to put the user in place: set, every
  // load and drop checks that its caller does not hold it.
  std::recursive_mutex* replacementLock = nullptr;

 private:
  // The mutex is recursive, so a try_lock on the thread that holds it succeeds; that alone cannot
  // show that the caller is free of it.
  void expectReplacementLockFree() const;

  std::shared_ptr<UserWorld> m_world;
  std::shared_ptr<UserSpec> m_user;
  UserHint m_hint;
  bool m_chosen = false;
};

// Each make() gives a record of its own with no user, no chosen flag and no replacementLock, but
// over the one shared world. A test that wants the lock check on such a record has to set its
// pointer.
class FakeUserFactory : public IUserRecordsFactory {
 public:
  explicit FakeUserFactory(std::shared_ptr<UserWorld> world) : m_world(std::move(world)) {}
  std::unique_ptr<IUserRecords> make() override {
    return std::make_unique<FakeUserRecords>(m_world);
  }
  int userDataSyncMode() override { return m_world->syncMode; }
  UserHint hintFromText(const std::u16string& text) override;

 private:
  std::shared_ptr<UserWorld> m_world;
};

// Accepts exactly `correct`; records what it was asked.
class FakePassword : public IAuthPassword {
 public:
  bool authenticateUser(IUserRecords& user, const QL_string& secret, bool silent) override;
  bool isPasswordChangeRequired(IUserRecords&) override { return changeRequired; }
  int isPasswordChangeWarningRequired(IUserRecords&) override { return warningDays; }
  // Counts the call whether or not it succeeds, and keeps nothing of the new secret: the correct
  // password stays as it was until a test changes it.
  bool changePassword(IUserRecords&, int, const QL_string&) override {
    ++changes;
    return changeSucceeds;
  }
  void showTimeoutIfRequired(IUserRecords&) override {}
  vyr::zph::base::SecureBuffer getIkeyData() override {
    // Seven bytes are the text ikey-pw without its closing null. FakeKeys::loads shows the same
    // text after the token type, which lets a test tell a password key from the smartcard's
    // ikey-sc.
    return vyr::zph::base::SecureBuffer(std::string("ikey-pw").data(), 7);
  }
  bool isAuthenticated() override { return authenticated; }
  void keysLoaded() override { authenticated = true; }
  void keysUnloaded() override { authenticated = false; }

  std::u16string correct = u"right";
  bool changeRequired = false;
  int warningDays = -1;
  bool changeSucceeds = true;
  bool authenticated = false;
  int changes = 0;
  // "silent:TEXT" or "loud:TEXT" per attempt.
  std::vector<std::u16string> attempts;
};

class FakeSmartcard : public IAuthSmartcard {
 public:
  bool isSmartcardPresent() override { return present; }
  // An empty cardDn makes the call fail and leaves dn as the caller had it. The present flag is a
  // separate switch, so a card can be present and still give no name.
  bool getScUserDN(IUserRecords&, std::u16string& dn) override {
    if (cardDn.empty()) return false;
    dn = cardDn;
    return true;
  }
  bool authenticateUser(IUserRecords& user, const QL_string& pin, bool recovery,
                        std::u16string& reader, bool silent, bool sso) override;
  bool changePIN(IUserRecords&, const QL_string&) override { return false; }
  bool changeRecoveryPassword(IUserRecords&, const QL_string&) override { return false; }
  vyr::zph::base::SecureBuffer getIkeyData() override {
    return vyr::zph::base::SecureBuffer(std::string("ikey-sc").data(), 7);
  }
  // One credential state, as the control keeps it: 1 none, 2 card, 3 recovery.
  bool isAuthenticated() override { return m_state.load() != 1; }
  bool isAuthenticatedWithCard() override { return m_state.load() == 2; }
  bool isAuthenticatedWithRecovery() override { return m_state.load() == 3; }
  // One store moves the state to card (2) or recovery (3), so a thread reading it never finds a
  // half-made change. With byRecovery true, isAuthenticated and isAuthenticatedWithRecovery answer
  // true and isAuthenticatedWithCard false.
  void keysLoaded(bool byRecovery) override { m_state.store(byRecovery ? 3 : 2); }
  void keysUnloaded() override { m_state.store(1); }

  bool present = false;
  std::u16string cardDn;
  std::u16string correctPin = u"1234";
  // Counted on the user's smartcard row when a PIN is wrong.
  std::shared_ptr<UserSpec> row;
  std::vector<std::u16string> pins;

 private:
  // Starts at 1 because isAuthenticated tests for anything but 1; a state of 0 would count as
  // authenticated.
  std::atomic<int> m_state{1};
};

class FakeOsToken : public OStokenPlugin {
 public:
  bool init(IUserRecords&, iUiControl*, const std::u16string&) override { return initSucceeds; }
  bool logon(IUserRecords&, vyr::zph::base::SecureBuffer& key, std::string& wrapped) override;
  void setLoggedOn(bool on) { m_loggedOn.store(on); }
  bool initSucceeds = true;
  bool logonSucceeds = true;
};

class FakeKeys : public IAuthKeys {
 public:
  bool loadKeys(vyr::zph::base::SecureBuffer& key, const std::string& keys, int tokenType) override;
  bool unloadKey(const WCHAR* guid) override;
  bool unloadAllKeys() override;
  bool isKeyLoaded(const JX_key_id& keyId) override;
  // Comes from loadedCount, not from the size of loadedGuids: a new FakeKeys says that one key is
  // loaded while its list is empty. A test that depends on both has to keep them in step.
  int getUserLoadedKeyCount(const WCHAR*) override { return loadedCount; }

  bool loadSucceeds = true;
  bool unloadSucceeds = true;
  int loadedCount = 1;
  std::vector<std::u16string> loadedGuids;
  // "1:ikey-pw" (token type and key) per load.
  std::vector<std::string> loads;
  std::vector<std::u16string> unloaded;
  int unloadAlls = 0;
};

class FakeSso : public IAuthSsoSource {
 public:
  int32_t retrieve_sso_data(NK_sso_data& out) override;
  int32_t status = 0x10000000;
  // The same text as the default correctPin of FakeSmartcard, so a PIN from single sign-on fits
  // the card unless a test changes one of them.
  std::u16string secret = u"1234";
  int calls = 0;
};

class FakeIdentity : public IAuthIdentity {
 public:
  std::u16string userNameSam() override { return account; }
  // The real test, over whatever computer-name query the test put in.
  bool isLocalComputer(const WCHAR* domain) override;
  std::u16string account = u"EXAMPLE\\bob";
};

class FakeLastLogon : public ILastLogonReader {
 public:
  bool getLastLoggedInUser(std::u16string& id) override {
    if (directoryId.empty()) return false;
    id = directoryId;
    return true;
  }
  std::u16string directoryId;
};

class FakePostAuthSync : public IPostAuthSync {
 public:
  // Both flags are dropped, and end() leaves no mark, so a test can check how often the sync was
  // started and stopped but not with what arguments.
  void start(bool, bool) override { ++starts; }
  void stop() override { ++stops; }
  void end() override {}
  int starts = 0;
  int stops = 0;
};

class FakeSleeper : public IAuthSleeper {
 public:
  void sleep(DWORD ms) override { sleeps.push_back(ms); }
  std::vector<DWORD> sleeps;
};

class FakeReader : public vyr::zph::auth::IMonitoredReader {
 public:
  explicit FakeReader(bool card, int* started) : m_card(card), m_started(started) {}
  bool isCardPresent() override { return m_card; }
  // Adds to the count and forgets the target, so this reader never reports a removal; a test has
  // to call smartcard_removed on the controller itself. stopMonitor does not count down, which
  // makes the number the total of starts.
  void startMonitor(vyr::zph::auth::IReaderNotifyTarget*) override { ++*m_started; }
  void stopMonitor(vyr::zph::auth::IReaderNotifyTarget*) override {}

 private:
  bool m_card;
  int* m_started;
};

class FakeReaders : public vyr::zph::auth::IReaderFactory {
 public:
  std::unique_ptr<vyr::zph::auth::IMonitoredReader> makeReader(const std::u16string& name) override;
  bool available = false;
  bool cardPresent = true;
  int started = 0;
  std::vector<std::u16string> asked;
};

class FakeBroadcast : public IBroadcast {
 public:
  void notifyChange() override { ++count; }
  int count = 0;
};

// Counts its fetches as the module's policy would make them: one per query asked of it, one
// per reader on its first query (the reader then answers from what it fetched).
class FakeAuthPolicy : public IAuthPolicy {
 public:
  bool getBool(const WCHAR* key, bool* out) override;
  // Reports failure for whatever key, leaves the caller's value alone and adds nothing to fetches,
  // so that count covers no integer queries.
  bool getInt(const WCHAR*, int*) override { return false; }
  std::unique_ptr<IAuthPolicy> reader() override;
  std::map<std::u16string, bool> values;
  int fetches = 0;
};

class FakeController : public IAuthController, public vyr::zph::auth::IReaderNotifyTarget {
 public:
  AuthState state() const override { return m_state; }
  // Logs repeated states too, so setting the same state twice gives two entries. The starting
  // USER_LOADED is not in states, and neither is a value that a test writes straight into m_state.
  void setState(AuthState state) override {
    m_state = state;
    states.push_back(state);
  }
  // Appends and no more: current does not move on to the new event, so a test that needs one under
  // way assigns it, as the secrets trace test does with a LOGON event.
  void addEvent(const AuthEventPtr& event) override { events.push_back(event); }
  AuthEventPtr currentEvent() const override { return current; }
  int lastCredential() const override { return last; }
  void setLastCredential(int credential) override { last = credential; }
  std::u16string readerName() override { return reader; }
  void setReaderName(const std::u16string& name) override { reader = name; }
  // The parameter hides the member of the same name, hence this->. The assignment destroys the
  // monitor held before, and passing null leaves the controller with none.
  void setReaderMonitor(std::unique_ptr<IReaderMonitor> monitor) override {
    this->monitor = std::move(monitor);
  }
  vyr::zph::auth::IReaderNotifyTarget& readerTarget() override { return *this; }
  void smartcard_removed() override { ++removals; }
  void smartcard_inserted() override {}
  std::u16string osTokenEventName() const override { return u"OSToken_S-1-5-21-1"; }
  std::recursive_mutex& controllerLock() override { return m_lock; }
  // Set when a load is asked for, before its result is known, so true means that keys may be
  // there, not that they are. allKeysUnloaded clears it.
  void keyLoadRequested() override { keysMayBeLoaded = true; }
  void allKeysUnloaded() override { keysMayBeLoaded = false; }

  AuthState m_state = USER_LOADED;
  std::vector<AuthState> states;
  std::vector<AuthEventPtr> events;
  AuthEventPtr current;
  int last = 0;
  std::u16string reader;
  std::unique_ptr<IReaderMonitor> monitor;
  int removals = 0;
  bool keysMayBeLoaded = false;

 private:
  std::recursive_mutex m_lock;
};

// Everything wired: the doubles stay reachable for the test.
class OperationsFixture : public dialogs_test::DialogRoot {
 public:
  void SetUp() override;
  void TearDown() override;
  AuthOperations& ops();
  void writeInitialPasswordSetting(const std::u16string& value);
  // The dialog library's calls, by dialog kind, in order.
  std::vector<std::string> dialogCalls();
  // Dereferences without a check, and loadedUser has no initialiser here, so it must not be called
  // before SetUp. It works before ops(), which lets a test load a user first.
  FakeUserRecords& loaded() { return *loadedUser; }

  std::shared_ptr<UserWorld> world = std::make_shared<UserWorld>();
  dialogs_test::FakePolicy uiPolicy;
  dialogs_test::FakeUserData uiUsers;
  // A plain pointer, null at first. The secrets trace test calls ops() once before it uses this.
  FakeController* controller = nullptr;
  std::shared_ptr<FakeAuthPolicy> policy = std::make_shared<FakeAuthPolicy>();
  std::shared_ptr<FakeBroadcast> broadcast = std::make_shared<FakeBroadcast>();
  std::shared_ptr<FakeUserRecords> loadedUser;
  std::shared_ptr<PingedUsers> pinged;
  std::shared_ptr<FakePassword> password = std::make_shared<FakePassword>();
  std::shared_ptr<FakeSmartcard> smartcard = std::make_shared<FakeSmartcard>();
  std::shared_ptr<FakeOsToken> osToken = std::make_shared<FakeOsToken>();
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  std::shared_ptr<FakeSso> sso = std::make_shared<FakeSso>();
  std::shared_ptr<FakeIdentity> identity = std::make_shared<FakeIdentity>();
  std::shared_ptr<FakeLastLogon> lastLogon = std::make_shared<FakeLastLogon>();
  std::shared_ptr<FakePostAuthSync> postSync = std::make_shared<FakePostAuthSync>();
  std::shared_ptr<UiControl> ui;
  std::shared_ptr<FakeReaders> readers = std::make_shared<FakeReaders>();
  std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>();
  // Declared after the doubles above, so at destruction it goes before them and they are still
  // alive while it shuts down.
  std::unique_ptr<AuthOperations> operations;
  // What ops() wires for the user records; the doubles unless a test puts in others first.
  std::shared_ptr<IUserRecords> records;
  std::shared_ptr<IUserRecordsFactory> factory;
  std::shared_ptr<ILastLogonReader> lastLogonReader;
  // The smartcard control ops() wires when set; otherwise the double above.
  std::shared_ptr<IAuthSmartcard> smartcardControl;
};

}  // namespace authops_test
