// The provider's road end to end: zph-host processes load libzphauth.so through
// DllGetClassObject with every stand-in real (the core service in the host, zph-vaultd,
// zph-serverd, the crypto module, scripted dialogs) and the keys are watched in the vault.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "DemoWorldFixture.h"

namespace {

using zph::test::DemoWorldTest;
using zph::test::HostRun;

constexpr char kPassword[] = "Road-test-Passw0rd";
constexpr char kDemoSid[] = "S-1-5-21-3623811015-3361044348-30300820-1013";
constexpr char kWaitMs[] = "30000";

std::string authenticate(const std::string& password, bool repeat = false) {
  return "dialog Authenticate\nint Credential 1\ntext Password " + password + "\ndone 0\n" +
         (repeat ? "repeat\n" : "") + "end\n";
}

// The answer to a dialog that the user cancels.
constexpr char kCancel[] = "dialog Authenticate\nend\n";

std::string key_request(const std::string& key) {
  return "get_information <constraints><keys><key id=\"" + key + "\"/></keys></constraints>\n";
}

std::string keys_in_vault(int count, const std::string& limit_ms = kWaitMs) {
  return "keys_in_vault " + std::to_string(count) + " " + limit_ms + "\n";
}

// Waits until one listing holds exactly these keys. Every reload of the user's keys unloads
// them all first, so a listing taken once may meet the vault half empty; the whole set
// stays once the reload is done.
std::string vault_holds(const std::vector<std::string>& keys) {
  std::string step = "keys_in_vault " + std::to_string(keys.size()) + " " + kWaitMs;
  for (const std::string& key : keys) step += " +" + key;
  return step + "\n";
}

// The dialog calls once the logon's toaster has come: it follows the keys into the vault.
std::string dialogs_after_toaster() { return std::string("dialogs ShowToaster ") + kWaitMs + "\n"; }

class ProviderRoad : public DemoWorldTest {
 protected:
  const std::string& key(size_t i) const { return world_->setup().user().key_ids.at(i); }
  // The two instances started, then steps.
  static HostRun road(const std::string& steps,
                      const std::vector<std::string>& settings = std::vector<std::string>()) {
    return host("start --system\nstart\n" + steps, settings);
  }
};

TEST_F(ProviderRoad, KeyRequestLoadsTheUsersKeysAndLogoffUnloadsThem) {
  make(authenticate(kPassword), kPassword);
  const HostRun run = road(key_request(key(0)) + vault_holds({key(0), key(1)}) +
                           "notify <notification type=\"user_logoff\"/>\n" + keys_in_vault(0));
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST_F(ProviderRoad, AWrongPasswordThenTheRightOne) {
  make(authenticate("not-the-password") + authenticate(kPassword), kPassword);
  const HostRun run = road(key_request(key(0)) + keys_in_vault(2));
  EXPECT_EQ(run.status, 0) << run.output;
}

constexpr char kWrongPasswordShown[] = "Authenticate; ShowError index=1 id=3071 secondId=0 value=0; ";

TEST_F(ProviderRoad, LockedOutAfterThePolicysAttempts) {
  zph::host::DemoPolicy policy;
  policy.timeout_attempts = 2;
  policy.timeout_max_minutes = 10;
  // Each wrong password is shown (9605 as message 3071); the lock-out (one minute) holds the
  // next sign-in back in the dialog library, not the controller: the right answer given once
  // it has passed still opens the token.
  make(authenticate("wrong-1") + authenticate("wrong-2") + authenticate(kPassword, true), kPassword,
       policy);
  const HostRun run =
      road(key_request(key(0)) + keys_in_vault(2, "20000") +
           "expect FAILED: after 20000 ms the vault holds no keys\n" + keys_in_vault(2, "90000") +
           dialogs_after_toaster() + "expect " + kWrongPasswordShown + kWrongPasswordShown +
                           "LockoutUser seconds=60 option=0; Authenticate; ShowToaster;\n");
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST_F(ProviderRoad, InvalidatedAfterThePolicysAttemptsUntilTheTokenIsReissued) {
  zph::host::DemoPolicy policy;
  policy.invalidate_attempts = 2;
  make(authenticate("wrong-1") + authenticate("wrong-2") + authenticate(kPassword, true), kPassword,
       policy);
  const std::string refused =
      keys_in_vault(2, "5000") + "expect FAILED: after 5000 ms the vault holds no keys\n";
  const HostRun first = road(key_request(key(0)) + refused);
  EXPECT_EQ(first.status, 0) << first.output;
  // The right password in a new process still meets the invalidated token.
  std::ofstream(world_->root() + "/dialogs/right.txt") << authenticate(kPassword, true);
  const std::vector<std::string> right = {"dialogs.script=dialogs/right.txt"};
  const HostRun second = road(key_request(key(0)) + refused, right);
  EXPECT_EQ(second.status, 0) << second.output;
  // A token re-issued on the server reaches the user once the loaded user is refreshed: the
  // first key request of a new process finds the user in the local records (still
  // invalidated, shown as 9420); the user cancels, and the next key request refreshes the
  // loaded user from the server before its dialog.
  std::string said;
  ASSERT_EQ(zph::host::ChildProcess::run(
                zph::test::host_folder() + "/zph-admin",
                {"reissue-token", "--user", world_->setup().user().id, "--password-file", "-"},
                kPassword, said),
            0)
      << said;
  std::ofstream(world_->root() + "/dialogs/reissued.txt")
      << authenticate(kPassword) + kCancel + authenticate(kPassword);
  // A request made while the previous one is still handled is refused as equal; the later
  // ones are answered at once when the keys are in.
  const HostRun third = road(key_request(key(0)) + "wait 1500\n" + key_request(key(0)) +
                                 "wait 1500\n" + key_request(key(0)) + keys_in_vault(2) +
                                 "dialogs\nexpect Authenticate; ShowError index=1 id=3072",
                             {"dialogs.script=dialogs/reissued.txt"});
  EXPECT_EQ(third.status, 0) << third.output;
}

TEST_F(ProviderRoad, ARequestForAKeyAlreadyInTheVaultNeedsNoDialog) {
  // A dialog would be cancelled and the keys not loaded.
  make(kCancel, kPassword);
  // A request for the key already in the vault is answered without a dialog and leaves the
  // vault as it is.
  const HostRun seeded = road("seed_key " + key(0) + " " + kDemoSid + "\n" + key_request(key(0)) +
                              "wait 1000\nvault\nexpect 1 key: " + key(0) + " seeded\n" +
                              "dialogs\nexpect dialogs: none\n");
  EXPECT_EQ(seeded.status, 0) << seeded.output;
}

TEST_F(ProviderRoad, AKeyAlreadyInTheVaultIsReplacedByTheUsersSet) {
  make(authenticate(kPassword), kPassword);
  // The seeded key has no credential's context: loading the user's keys drops it and loads
  // the user's own under the same id.
  // The listing that holds both ids is the one the names are read from: the seeded key kept
  // beside the user's second key would show there as "seeded".
  const HostRun run = road("seed_key " + key(0) + " " + kDemoSid + "\n" + key_request(key(1)) +
                           vault_holds({key(0), key(1)}) + "expect 2 keys: " + key(0) +
                           " Demo project files, " + key(1) + "\nnotify <notification " +
                           "type=\"user_logoff\"/>\n" + keys_in_vault(0));
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST_F(ProviderRoad, ASecondKeyRequestAfterLogonNeedsNoSecondDialog) {
  // One answer only: a second dialog would be cancelled.
  make(authenticate(kPassword), kPassword);
  // The host's log-on notification; a notification document of type "user_logon" would
  // send no event.
  const HostRun run = road("notify <function name=\"simple_notify\"><simple_notify>logon"
                           "</simple_notify></function>\n" + keys_in_vault(2) +
                           key_request(key(1)) + "wait 1000\n" + vault_holds({key(0), key(1)}) +
                           key_request(key(0)) + "wait 1000\n" + vault_holds({key(0), key(1)}) +
                           dialogs_after_toaster() + "expect Authenticate; ShowToaster;\n");
  EXPECT_EQ(run.status, 0) << run.output;
  // The logon's dialogs (a server synchronisation notice may come first) and no other.
  const size_t dialogs = run.output.rfind("\ndialogs: ");
  ASSERT_NE(dialogs, std::string::npos) << run.output;
  const std::string shown = run.output.substr(dialogs, run.output.find('\n', dialogs + 1) - dialogs);
  EXPECT_EQ(shown.find("Authenticate;"), shown.rfind("Authenticate;")) << shown;
}

TEST_F(ProviderRoad, KeysUnloadedAtTheScreenLockTimeOut) {
  make(authenticate(kPassword), kPassword);
  // The time-out logs the user off, which closes the running dialogs: only after that is an
  // empty vault the time-out's and not a reload's passing one.
  const HostRun run = road(key_request(key(0)) + keys_in_vault(2) + "locked_access 3000\n" +
                           "notify <notification type=\"screen_lock\"/>\n" +
                           vault_holds({key(0), key(1)}) + "dialogs CloseRunningDialogs 90000\n" +
                           keys_in_vault(0));
  EXPECT_EQ(run.status, 0) << run.output;
}

// Another instance writing the shared database holds it for a moment; a logon that meets
// that lock still finds its user, loads the keys and is written down as the last logon.
TEST_F(ProviderRoad, ALogonThatMeetsAPassingDatabaseLockIsStillRecorded) {
  make(authenticate(kPassword, true), kPassword);
  const std::string root = world_->root();
  const std::string database = root + "/C/ProgramData/Varnok/ZPH/ZphClientDb.db";
  std::thread holder([&] {
    const std::string started = root + "/scenario-marks/started";
    for (int i = 0; i < 6000 && access(started.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sqlite3* db = nullptr;
    // SQLite's own file layer, as another process would open it.
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, "unix"),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 30000);
    EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::ofstream(root + "/scenario-marks/db-held").put('1');
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  });
  // The first logon makes the database; the second meets the lock.
  const HostRun run = road(key_request(key(0)) + vault_holds({key(0), key(1)}) +
                           dialogs_after_toaster() + "notify <notification type=\"user_logoff\"/>\n" +
                           "dialogs CloseRunningDialogs " + kWaitMs +
                           "\nmark started\nawait_mark db-held 60000\n" + key_request(key(0)) +
                           vault_holds({key(0), key(1)}) +
                           "dialogs\nexpect CloseRunningDialogs; Authenticate;\n");
  holder.join();
  EXPECT_EQ(run.status, 0) << run.output;
  // Both logons were written down as the last one.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, "unix"), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT [Count] FROM [ZPHLoggedUsers];", -1, &count, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 2);
  sqlite3_finalize(count);
  sqlite3_close(db);
}

// A second identity, provisioned on the server, whose host processes run as that identity.
class ProviderRoadTwoIdentities : public ProviderRoad {
 protected:
  static constexpr char kSecondKey[] = "{9A5C3E10-7B1D-4E2F-8C3A-1D2E3F405162}";

  void SetUp() override {
    make(authenticate(kPassword), kPassword);
    second_.sid = "S-1-5-21-3623811015-3361044348-30300820-1014";
    second_.domain = "ZPHDEMO";
    second_.account = "second";
    second_.id = "second-user-0001";
    second_.key_ids = {kSecondKey};
    second_.key_names = {"Second user's key"};
    std::string message;
    ASSERT_TRUE(world_->setup().provision(second_, "Second-Passw0rd", message)) << message;
    std::ofstream(world_->root() + "/dialogs/second.txt") << authenticate("Second-Passw0rd");
  }

  HostRun as_second(const std::string& steps) const {
    return host("start\n" + steps, {"identity_sid=" + second_.sid, "user_name=second",
                                    "domain_name=ZPHDEMO", "dialogs.script=dialogs/second.txt"});
  }

  zph::host::DemoUser second_;
};

// The two hand over through marks that stay. The vault is only waited on, never read once:
// each synchronisation of a user reloads that user's keys, and a key is gone for the moment
// between its unload and its load.
TEST_F(ProviderRoadTwoIdentities, ASecondIdentityInASecondProcessSharesTheVault) {
  const std::string all_three = "keys_in_vault 3 " + std::string(kWaitMs) + " +" + key(0) + " +" +
                                key(1) + " +" + kSecondKey + "\n";
  const std::string only_the_second =
      "keys_in_vault 1 " + std::string(kWaitMs) + " +" + kSecondKey + "\n";
  HostRun first;
  std::thread first_process([&] {
    first = road(key_request(key(0)) + keys_in_vault(2) + "mark first-logged-on\n" +
                 "await_mark second-logged-on 60000\n" + all_three +
                 "notify <notification type=\"user_logoff\"/>\n" + only_the_second +
                 "mark first-logged-off\n");
  });
  const HostRun other =
      as_second("await_mark first-logged-on 60000\n" + key_request(kSecondKey) + all_three +
                "mark second-logged-on\nawait_mark first-logged-off 60000\n" + only_the_second +
                "notify <notification type=\"user_logoff\"/>\n" + keys_in_vault(0));
  first_process.join();
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(other.status, 0) << other.output;
}

// Each identity has a session of its own, so the user-loading lock of one identity's process
// never holds up another's: the first identity's load waits on a server that does not answer
// while the second identity logs on. The first's wait lasts the whole server-request time,
// longer than the second is given.
TEST_F(ProviderRoadTwoIdentities, ALoadWaitingOnASilentServerHoldsUpNoOtherIdentity) {
  HostRun first;
  std::thread first_process([&] {
    first = road("server_answer never\n" + key_request(key(0)) + "server_answers_pending 0 " +
                 kWaitMs + "\nmark first-waits-on-server\nawait_mark second-logged-on 90000\n");
  });
  const HostRun other = as_second(
      "await_mark first-waits-on-server 60000\n" + key_request(kSecondKey) + "keys_in_vault 1 " +
      kWaitMs + " +" + kSecondKey +
      "\nmark second-logged-on\nnotify <notification type=\"user_logoff\"/>\n" + keys_in_vault(0));
  first_process.join();
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(other.status, 0) << other.output;
}

}  // namespace
