// zph-vaultd under a temporary root: several processes and threads share one vault through
// the device socket. The socket server is also run in-process so its threads are checked.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "VaultControlClient.h"
#include "VaultDevice.h"
#include "VaultProtocol.h"
#include "VaultTestSupport.h"
#include "platform/handles.h"

namespace zph::vault::test {
namespace {

// Runs a program to its end; its exit status, or -1.
int run(const std::vector<std::string>& argv) {
  pid_t child = fork();
  if (child == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class VaultDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without --foreground the daemon returns once it serves the socket.
    std::vector<std::string> argv = {ZPH_VAULTD_PATH};
    for (const std::string& option : options()) argv.push_back(option);
    ASSERT_EQ(run(argv), 0);
    std::ifstream pid_file(pid_path());
    ASSERT_TRUE(pid_file >> pid_);
    zph::platform::set_setting("identity_sid", "S-1-5-21-1-2-3-1001");
  }
  void TearDown() override {
    if (pid_ > 0) stop_daemon();
  }

  // The tests seed and inspect the vault through its test controls.
  virtual std::vector<std::string> options() const { return {"--test-controls"}; }
  std::string socket_path() const { return root_.path() + "/devices/VyrQOLMV"; }
  std::string pid_path() const { return socket_path() + ".pid"; }

  // SIGTERM, then wait for the process to be gone (it is not our child: a pidfd).
  void stop_daemon() {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    ASSERT_GE(pidfd, 0);
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    pollfd fd = {pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&fd, 1, 30000), 1);
    close(pidfd);
    pid_ = 0;
  }

  Reply send(const Bytes& body) {
    HANDLE device = open_vault();
    EXPECT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    Reply r = call(device, body);
    CloseHandle(device);
    return r;
  }

  TempRoot root_;
  pid_t pid_ = 0;
};

TEST_F(VaultDaemonTest, TwoProcessesShareOneVaultWithCountsPerSid) {
  EXPECT_EQ(send(load_body(1)).body(), Bytes());
  EXPECT_EQ(run({ZPH_VAULT_PEER_PATH, "S-1-5-21-1-2-3-1002", "2"}), 0);
  EXPECT_EQ(run({ZPH_VAULT_PEER_PATH, "S-1-5-21-1-2-3-1002", "1"}), 3)
      << "the first process's key is held";

  EXPECT_EQ(send(cat({{0x08, 0x0A}, ld(0x4A, text("S-1-5-21-1-2-3-1001"))})).body(),
            (Bytes{0x60, 0x01}));
  EXPECT_EQ(send(cat({{0x08, 0x0A}, ld(0x4A, text("S-1-5-21-1-2-3-1002"))})).body(),
            (Bytes{0x60, 0x01}));
  Reply list = send({0x08, 0x08});
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.length() + 16, list.returned);
  EXPECT_EQ(list.body().size(), 2 * 57u);

  EXPECT_EQ(send({0x08, 0x09}).body(), Bytes()) << "unloads the caller's keys only";
  EXPECT_EQ(run({ZPH_VAULT_PEER_PATH, "S-1-5-21-1-2-3-1002", "2"}), 3);
  EXPECT_EQ(run({ZPH_VAULT_PEER_PATH, "S-1-5-21-1-2-3-1002", "1"}), 0);
}

TEST_F(VaultDaemonTest, ServesOnlyItsOwnerAndStopsOnSigterm) {
  struct stat st {};
  ASSERT_EQ(stat(socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(stat((root_.path() + "/devices").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(run({ZPH_VAULTD_PATH, "--foreground"}), 1)
      << "a second daemon on the same root refuses";
  EXPECT_EQ(run({ZPH_VAULTD_PATH, "--bogus"}), 2);

  HANDLE held = open_vault();  // an idle connection does not block the stop
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  stop_daemon();
  EXPECT_NE(access(socket_path().c_str(), F_OK), 0);
  EXPECT_NE(access(pid_path().c_str(), F_OK), 0);
  Reply r = call(held, {0x08, 0x05});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  CloseHandle(held);
  EXPECT_EQ(open_vault(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(VaultDaemonTest, ControlRequestsReachTheDaemonsStore) {
  VaultControlClient control;
  ASSERT_TRUE(control.is_open());
  VaultFault fault;
  fault.kind = FaultKind::kHeaderStatus;
  fault.value = kStatusKeyAlreadyHeld;
  fault.operation = kOpLoadKey;
  ASSERT_EQ(control.push_fault(fault), static_cast<DWORD>(ERROR_SUCCESS));
  Reply r = send(load_body(1));
  EXPECT_EQ(r.status(), kStatusKeyAlreadyHeld);
  EXPECT_EQ(r.returned, 16u);
  VaultState state;
  ASSERT_EQ(control.query(&state), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(state.keys, 0u);
  EXPECT_EQ(state.faults, 0u);
}

// True once every thread of the process is stopped (state T in /proc), up to a real-time
// bound that only guards against a signal that never takes.
bool all_threads_stopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int tries = 0; tries < 2000; ++tries) {
    bool stopped = true;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t end = line.rfind(')');
      if (end == std::string::npos || end + 2 >= line.size()) continue;
      any = true;
      stopped = stopped && (line[end + 2] == 'T' || line[end + 2] == 't');
    }
    if (any && stopped) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Resumes a stopped process once the call under test has returned, or after a real-time
// bound, so that a call without a deadline returns (late) instead of hanging the test.
class Resumer {
 public:
  explicit Resumer(pid_t pid)
      : pid_(pid), watchdog_([this] {
          for (int waited = 0; waited < 10000 && !returned_; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          kill(pid_, SIGCONT);
        }) {}
  ~Resumer() { resume(); }
  void resume() {
    returned_ = true;
    if (watchdog_.joinable()) watchdog_.join();
  }

 private:
  pid_t pid_;
  std::atomic<bool> returned_{false};
  std::thread watchdog_;
};

// A daemon that stops answering: the call fails at the device deadline, its connection is
// never used again, and the late reply answers no later request.
TEST_F(VaultDaemonTest, AStoppedDaemonFailsTheCallAtTheDeadline) {
  zph::platform::set_setting("device_timeout_ms", "200");
  HANDLE stalled = open_vault();
  ASSERT_NE(stalled, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(call(stalled, {0x08, 0x05}).ok) << "the connection is served";
  ASSERT_EQ(send(load_body(1)).body(), Bytes());

  ASSERT_EQ(kill(pid_, SIGSTOP), 0);
  ASSERT_TRUE(all_threads_stopped(pid_));
  Resumer resumer(pid_);
  const Reply count = call(stalled, {0x08, 0x0A});  // answered late: field 12 = 1
  resumer.resume();
  EXPECT_FALSE(count.ok) << "answered after the daemon went on";
  EXPECT_EQ(count.error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  EXPECT_EQ(count.returned, 0u);

  // The daemon goes on and answers into a connection that is closed.
  const Reply again = call(stalled, {0x08, 0x05});
  EXPECT_FALSE(again.ok) << "the timed-out connection answered again";
  EXPECT_EQ(again.error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_TRUE(CloseHandle(stalled));
  // A new connection gets its own answers: the ping's empty body, then the listing.
  HANDLE fresh = open_vault();
  ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
  EXPECT_EQ(call(fresh, {0x08, 0x05}).body(), Bytes());
  EXPECT_EQ(call(fresh, {0x08, 0x08}).body().size(), 57u);
  CloseHandle(fresh);
}

// A stopped daemon takes no connections: once its backlog is full, opening it fails at the
// deadline instead of waiting for ever.
TEST_F(VaultDaemonTest, OpeningAStoppedDaemonFailsAtTheDeadlineOnceItsBacklogIsFull) {
  zph::platform::set_setting("device_timeout_ms", "200");
  ASSERT_EQ(kill(pid_, SIGSTOP), 0);
  ASSERT_TRUE(all_threads_stopped(pid_));
  Resumer resumer(pid_);
  std::vector<HANDLE> opened;
  DWORD error = ERROR_SUCCESS;
  while (error == ERROR_SUCCESS && opened.size() < 64) {
    HANDLE device = open_vault();
    if (device == INVALID_HANDLE_VALUE)
      error = GetLastError();
    else
      opened.push_back(device);
  }
  resumer.resume();
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SEM_TIMEOUT)) << opened.size() << " opened";
  for (HANDLE device : opened) {
    EXPECT_TRUE(call(device, {0x08, 0x05}).ok) << "queued connections are served once resumed";
    CloseHandle(device);
  }
}

// Started as the demo starts it: no test controls, a locked-access time of its own.
class VaultDaemonPlainTest : public VaultDaemonTest {
 protected:
  std::vector<std::string> options() const override { return {"--locked-access-ms", "2500"}; }
};

TEST_F(VaultDaemonPlainTest, RefusesEveryTestControlAndServesTheDriverRequests) {
  VaultControlClient control;
  ASSERT_TRUE(control.is_open());
  VaultKey key;
  key.guid[15] = 1;
  key.algorithm = 1;
  key.secret.assign(32, 7);
  key.owner_sid = u"S-1-5-21-1-2-3-1001";
  SsoRecord sso;
  sso.sid = key.owner_sid;
  VaultFault fault;
  fault.kind = FaultKind::kHeaderStatus;
  fault.value = kStatusKeyAlreadyHeld;
  VaultState state;
  const std::vector<std::pair<const char*, std::function<DWORD()>>> controls = {
      {"seed_key", [&] { return control.seed_key(key); }},
      {"seed_sso", [&] { return control.seed_sso(sso); }},
      {"push_fault", [&] { return control.push_fault(fault); }},
      {"set_locked_access", [&] { return control.set_locked_access(std::nullopt, 1); }},
      {"set_explicit_success", [&] { return control.set_explicit_success(true); }},
      {"query", [&] { return control.query(&state); }},
      {"reset", [&] { return control.reset(); }},
  };
  for (const auto& [name, send_control] : controls)
    EXPECT_EQ(send_control(), static_cast<DWORD>(ERROR_INVALID_FUNCTION)) << name;

  // Nothing was seeded or queued, and the locked-access time is the option's.
  EXPECT_EQ(send({0x08, 0x08}).body(), Bytes());
  EXPECT_EQ(send(load_body(1)).body(), Bytes()) << "no fault was queued";
  EXPECT_EQ(send({0x08, 0x0B}).body(), (Bytes{0x68, 0xC4, 0x13}));
}

TEST(VaultDaemonOptionsTest, RefusesALockedAccessTimeThatIsNotANumber) {
  TempRoot root;
  for (const char* value : {"", "-1", "12x", "4294967296"})
    EXPECT_EQ(run({ZPH_VAULTD_PATH, "--foreground", "--locked-access-ms", value}), 2) << value;
  EXPECT_EQ(run({ZPH_VAULTD_PATH, "--foreground", "--locked-access-ms"}), 2);
}

// Many handles at once, one thread each, through one socket server.
void load_from_threads(int threads, int keys_each) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, keys_each] {
      HANDLE device = open_vault();
      ASSERT_NE(device, INVALID_HANDLE_VALUE);
      for (int k = 0; k < keys_each; ++k) {
        Bytes body = load_body(static_cast<uint8_t>(k));
        body[26] = static_cast<uint8_t>(t);  // the GUID's second-to-last byte
        EXPECT_EQ(call(device, body).body(), Bytes());
        EXPECT_TRUE(call(device, {0x08, 0x08}, 1 << 16).ok);
      }
      CloseHandle(device);
    });
  }
  for (std::thread& w : workers) w.join();
}

TEST_F(VaultDaemonTest, ServesSeveralClientsAtOnce) {
  load_from_threads(8, 10);
  VaultControlClient control;
  VaultState state;
  ASSERT_EQ(control.query(&state), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(state.keys, 80u);
}

TEST(DeviceServerTest, ServesInProcessUntilStopped) {
  TempRoot root;
  auto store = std::make_shared<VaultStore>();
  zph::platform::DeviceServer server(kDeviceName,
                                     std::make_shared<VaultDevice>(store, TestControls::kOpen));
  std::string message;
  ASSERT_TRUE(server.listen(&message)) << message;
  std::thread serving([&] { server.run(); });
  load_from_threads(4, 8);
  EXPECT_EQ(store->state().keys, 32u);
  HANDLE idle = open_vault();
  ASSERT_NE(idle, INVALID_HANDLE_VALUE);
  server.stop();
  serving.join();
  CloseHandle(idle);
}

}  // namespace
}  // namespace zph::vault::test
