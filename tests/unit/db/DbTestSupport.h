// A fresh root per test, the database's Windows path, and a second process for lock tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "unit/platform_system/fresh_root.h"

class DbRoot : public FreshRoot {
 protected:
  const std::string dbPath = "C:\\ProgramData\\Varnok\\ZPH\\ZphClientDb.db";
  // Never a path outside the test's own root.
  std::string linuxFolder() const {
    if (root_.empty()) throw std::logic_error("no test root");
    return root_ + "/C/ProgramData/Varnok/ZPH";
  }
  std::string linuxDb() const { return linuxFolder() + "/ZphClientDb.db"; }
};

// Runs work in a forked child, which then reports ready and waits to be released. The child
// ends with _exit, so nothing of the parent's is torn down twice.
class ChildProcess {
 public:
  // afterRelease runs once the parent lets the child finish.
  explicit ChildProcess(
      const std::function<void()>& work, const std::function<void()>& afterRelease = [] {}) {
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready_[0]);
      close(release_[1]);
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
    // Without the child's ends here, a child that dies early ends the read instead of
    // leaving it waiting forever.
    close(ready_[1]);
    close(release_[0]);
    ready_[1] = release_[0] = -1;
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
