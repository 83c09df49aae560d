// The stand-ins' own processes hold what a core dump must not show (the vault's keys, typed
// passwords), so they are not dumpable unless ZPH_ALLOW_CORE_DUMPS=1 asks for dumps. Seen from
// outside: the kernel gives a process's /proc files to root once it is not dumpable, so a
// stand-in started as another user shows whether it is.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uid_t kOtherUser = 65534;

// The owner of /proc/<pid>/status: the process's user while it is dumpable, else root.
uid_t procOwnerOf(pid_t pid) {
  struct stat st {};
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  return stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The state letter of the process's main thread; 0 once it is gone.
char stateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

class StandInProcess {
 public:
  // Starts the program as kOtherUser with stdin a pipe it waits on, under root, with or
  // without the setting. The exec makes it dumpable again, as every fresh program is.
  StandInProcess(const std::vector<std::string>& argv, const std::string& root, bool allowDumps) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("ZPH_ROOT=", 0) != 0 && entry.rfind("ZPH_ALLOW_CORE_DUMPS=", 0) != 0)
        env.push_back(entry);
    }
    env.push_back("ZPH_ROOT=" + root);
    if (allowDumps) env.push_back("ZPH_ALLOW_CORE_DUMPS=1");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
        _exit(126);
      dup2(input[0], STDIN_FILENO);
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, STDOUT_FILENO);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(input[0]);
    m_input = input[1];
  }

  ~StandInProcess() {
    if (m_input >= 0) close(m_input);
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }

  // True once the main thread sleeps (waiting for input, a connection or a signal), which it
  // does only after main has begun; false when the process ended first.
  bool waitUntilIdle() const {
    for (;;) {
      const char state = stateOf(m_pid);
      if (state == 'S') return true;
      if (state == 0 || state == 'Z') return false;
      usleep(1000);
    }
  }

  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_input = -1;
};

struct Program {
  const char* name;
  std::vector<std::string> argv;  // "@ROOT" stands for the test's root
};

TEST(StandInCoreDumps, OffUnlessTheSettingAsksForThem) {
  if (geteuid() != 0) GTEST_SKIP() << "starting the stand-ins as another user needs root";
  const Program programs[] = {
      {"zph-host", {ZPH_HOST_PATH, "run", "-"}},
      {"zph-vaultd", {ZPH_VAULTD_PATH, "--foreground"}},
      {"zph-serverd", {ZPH_SERVERD_PATH, "--store", "@ROOT/server.db", "--socket", "@ROOT/s.sock"}},
      {"zph-admin",
       {ZPH_ADMIN_PATH, "--store", "@ROOT/server.db", "create-user", "--name", "DOM\\someone",
        "--password-file", "-"}},
  };
  for (const Program& program : programs) {
    for (bool allowDumps : {false, true}) {
      SCOPED_TRACE(std::string(program.name) + (allowDumps ? " with dumps asked for" : ""));
      char pattern[] = "/tmp/zph-coredumps-test-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      const std::string root = pattern;
      ASSERT_EQ(chown(pattern, kOtherUser, kOtherUser), 0);
      {
        std::vector<std::string> argv;
        for (std::string a : program.argv) {
          if (a.rfind("@ROOT", 0) == 0) a = root + a.substr(5);
          argv.push_back(a);
        }
        StandInProcess process(argv, root, allowDumps);
        ASSERT_GT(process.pid(), 0);
        ASSERT_TRUE(process.waitUntilIdle());
        EXPECT_EQ(procOwnerOf(process.pid()), allowDumps ? kOtherUser : 0u);
      }
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    }
  }
}

}  // namespace
