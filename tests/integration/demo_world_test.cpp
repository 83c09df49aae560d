// The demo's world and the demo command around the provider: every part set up for real,
// the daemons ended by their process ids, the vault shared between host processes.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "DemoWorldFixture.h"

namespace {

using zph::test::DemoWorldTest;

constexpr char kAnswers[] =
    "dialog Authenticate\nint Credential 1\ntext Password Road-test-1\ndone 0\nend\n";

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

TEST_F(DemoWorldTest, EveryPartIsSetUpAndTheDaemonsEndByPid) {
  make(kAnswers, "Road-test-1");
  const std::string root = world_->root();
  const pid_t vault = world_->vault_pid();
  const pid_t server = world_->server_pid();
  EXPECT_TRUE(alive(vault));
  EXPECT_TRUE(alive(server));
  EXPECT_TRUE(exists(root + "/C/Program Files/Varnok/Crypto/vyrcc64.dll"));
  EXPECT_TRUE(exists(root + "/host/policies.xml"));
  std::string answers;
  std::getline(std::ifstream(root + "/dialogs/answers.txt"), answers);
  EXPECT_EQ(answers, "dialog Authenticate");

  // The user and both keys reached the server's store.
  std::string listed;
  ASSERT_EQ(zph::host::ChildProcess::run(zph::test::host_folder() + "/zph-admin",
                                         {"show", "demo-user-0001"}, "", listed),
            0)
      << listed;
  for (const std::string& key : world_->setup().user().key_ids)
    EXPECT_NE(listed.find(key.substr(1, 36)), std::string::npos) << key << "\n" << listed;

  world_.reset();
  EXPECT_FALSE(alive(vault));
  EXPECT_FALSE(alive(server));
  EXPECT_FALSE(exists(root));
}

// The demo's copy of the answers holds the password, the server's store every user's
// records: both owner-only, whatever the umask.
TEST_F(DemoWorldTest, SecretsInTheRootAreOwnerOnly) {
  const mode_t old_mask = umask(0);
  make(kAnswers, "Road-test-1");
  umask(old_mask);
  const std::string root = world_->root();
  struct Expected {
    const char* path;
    mode_t mode;
  };
  for (const Expected& e : {Expected{"/dialogs/answers.txt", 0600}, Expected{"/server", 0700},
                            Expected{"/server/server.db", 0600}}) {
    SCOPED_TRACE(e.path);
    struct stat info {};
    ASSERT_EQ(stat((root + e.path).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, e.mode);
  }
}

TEST_F(DemoWorldTest, HostProcessesOfTwoIdentitiesShareTheVault) {
  make(kAnswers, "Road-test-1");
  const std::string guid = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
  const zph::test::HostRun first =
      host("seed_key " + guid + " S-1-5-21-3623811015-3361044348-30300820-1013\nvault\n");
  ASSERT_EQ(first.status, 0) << first.output;
  const zph::test::HostRun second =
      host("vault\nexpect " + guid + "\nkeys_in_vault 1 1000\n",
           {"identity_sid=S-1-5-21-3623811015-3361044348-30300820-1014", "user_name=second"});
  EXPECT_EQ(second.status, 0) << second.output;
}

class DemoCommand : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!scenario_.empty()) unlink(scenario_.c_str());
  }
  zph::test::HostRun demo(const std::string& steps) {
    char pattern[] = "/tmp/zph-scenario-XXXXXX";
    const int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    close(fd);
    scenario_ = pattern;
    std::ofstream(scenario_) << steps;
    zph::test::HostRun run;
    run.status = zph::host::ChildProcess::run(
        ZPH_HOST_BINARY,
        {"demo", "--answers", ZPH_SOURCE_DIR "/outside/host/demo/answers.txt", "--scenario",
         scenario_},
        "", run.output);
    return run;
  }
  // The pids of the "stop zph-..." lines.
  static std::vector<pid_t> stopped(const std::string& output) {
    std::vector<pid_t> pids;
    for (size_t at = output.find("(pid "); at != std::string::npos;
         at = output.find("(pid ", at + 1))
      pids.push_back(static_cast<pid_t>(std::stol(output.substr(at + 5))));
    return pids;
  }
  std::string scenario_;
};

TEST_F(DemoCommand, SetsUpTheWorldRunsTheStepsAndEndsItsDaemons) {
  const zph::test::HostRun run = demo("vault\nexpect no keys\n");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("FAILED"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("provision the demo user: created user demo-user-0001"),
            std::string::npos)
      << run.output;
  const std::vector<pid_t> pids = stopped(run.output);
  ASSERT_EQ(pids.size(), 2u) << run.output;
  for (pid_t pid : pids) EXPECT_FALSE(alive(pid)) << pid;
  EXPECT_NE(run.output.find("demo: passed"), std::string::npos) << run.output;
}

TEST_F(DemoCommand, TheFirstFailingStepEndsTheDemoWithAFailure) {
  const zph::test::HostRun run = demo("keys_in_vault 1 100\nvault\n");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("keys_in_vault: FAILED: after 100 ms the vault holds no keys"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("> vault"), std::string::npos) << run.output;
  const std::vector<pid_t> pids = stopped(run.output);
  ASSERT_EQ(pids.size(), 2u) << run.output;
  for (pid_t pid : pids) EXPECT_FALSE(alive(pid)) << pid;
  EXPECT_NE(run.output.find("demo: FAILED"), std::string::npos) << run.output;
}

TEST_F(DemoCommand, TheDemosVaultRefusesTheTestControls) {
  const std::string guid = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
  for (const std::string& step :
       {"seed_key " + guid + " S-1-5-21-3623811015-3361044348-30300820-1013",
        std::string("locked_access 1")}) {
    const zph::test::HostRun run = demo(step + "\nvault\n");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("the vault has no test controls"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("> vault"), std::string::npos) << run.output;
  }
}

TEST_F(DemoCommand, AnAnswersFileWithoutAPasswordIsRefusedBeforeAnythingStarts) {
  char pattern[] = "/tmp/zph-answers-XXXXXX";
  const int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(pattern) << "dialog GetUsername\ntext Username x\nend\n";
  std::string output;
  const int status =
      zph::host::ChildProcess::run(ZPH_HOST_BINARY, {"demo", "--answers", pattern}, "", output);
  unlink(pattern);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("gives the Authenticate dialog no password"), std::string::npos) << output;
  EXPECT_EQ(output.find("zph-vaultd"), std::string::npos) << output;
}

}  // namespace
