#include "sync_test_support.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "platform/settings.h"

extern char** environ;

namespace sync_test {

void RootedTest::SetUp() {
  char pattern[] = "/tmp/zph-sync-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  m_root = pattern;
  setenv("ZPH_ROOT", m_root.c_str(), 1);
  zph::platform::reset_root();
}

void RootedTest::TearDown() {
  std::error_code ignored;
  std::filesystem::remove_all(m_root, ignored);
}

int spawn_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = ZPH_SYNC_CHILD;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int wait_child(int pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sync_test
