// A fresh root per test, the database's Windows path, and a second process for lock tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/settings.h"

class DbRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zph-db-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("ZPH_ROOT", root_.c_str(), 1);
    zph::platform::reset_root();
  }
  void TearDown() override {
    zph::platform::reset_root();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string dbPath = "C:\\ProgramData\\Varnok\\ZPH\\ZphClientDb.db";
  std::string linuxFolder() const { return root_ + "/C/ProgramData/Varnok/ZPH"; }
  std::string linuxDb() const { return linuxFolder() + "/ZphClientDb.db"; }
  std::string root_;
};

// Runs work in a forked child, which then reports ready and waits to be released. The child
// ends with _exit, so nothing of the parent's is torn down twice.
class ChildProcess {
 public:
  // afterRelease runs once the parent lets the child finish.
  explicit ChildProcess(const std::function<void()>& work,
                        const std::function<void()>& afterRelease = [] {}) {
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      try {
        work();
      } catch (...) {
        _exit(2);
      }
      char byte = 1;
      (void)!write(ready_[1], &byte, 1);
      (void)!read(release_[0], &byte, 1);
      try {
        afterRelease();
      } catch (...) {
        _exit(3);
      }
      _exit(0);
    }
    char byte = 0;
    ready = read(ready_[0], &byte, 1) == 1;
  }
  // Lets the child finish; true when it exited cleanly.
  bool finish() {
    if (pid_ <= 0) return false;
    char byte = 1;
    (void)!write(release_[1], &byte, 1);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~ChildProcess() {
    if (pid_ > 0) finish();
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]})
      if (fd >= 0) close(fd);
  }
  bool ready = false;

 private:
  pid_t pid_ = -1;
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};
