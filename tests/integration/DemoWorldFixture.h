// A demo world per test (fresh root, crypto module, settings, zph-vaultd, zph-serverd, the
// demo user on the server) and zph-host processes that run scenario steps in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "DemoWorld.h"
#include "StepPrinter.h"

namespace zph::test {

inline std::string host_folder() {
  const std::string host = ZPH_HOST_BINARY;
  return host.substr(0, host.find_last_of('/'));
}

struct HostRun {
  int status = -1;
  std::string output;
};

class DemoWorldTest : public ::testing::Test {
 protected:
  void TearDown() override {
    world_.reset();
    unsetenv("ZPH_ROOT");
  }

  // The world with the dialogs answering from answers; the demo user's password is password.
  void make(const std::string& answers, const std::string& password,
            const host::DemoPolicy& policy = host::DemoPolicy()) {
    char pattern[] = "/tmp/zph-answers-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(pattern) << answers;
    host::DemoOptions options;
    options.answers = pattern;
    options.password = password;
    options.policy = policy;
    options.vault_test_controls = true;  // the steps seed keys and set locked-access times
    world_ = std::make_unique<host::DemoWorld>(host_folder());
    host::StepPrinter print(made_);
    const bool made = world_->make(options, print);
    unlink(pattern);
    ASSERT_TRUE(made) << made_.str();
  }

  // zph-host [--setting ...] run - with steps on its standard input.
  static HostRun host(const std::string& steps,
                      const std::vector<std::string>& settings = std::vector<std::string>()) {
    std::vector<std::string> arguments;
    for (const std::string& setting : settings) {
      arguments.push_back("--setting");
      arguments.push_back(setting);
    }
    arguments.push_back("run");
    arguments.push_back("-");
    // gcc 12's LeakSanitizer takes a dynamic TLS block of a dlopen'd library that happens
    // to start 16 bytes past a page for an old glibc layout, reads a bogus range from the
    // heap header before it and faults in its exit-time TLS walk. Without that walk the heap
    // is still checked, and the state of a thread still running at exit shows as a leak.
    // Read by the child at its start only.
    setenv("LSAN_OPTIONS", "use_tls=0", 0);
    HostRun run;
    run.status = host::ChildProcess::run(ZPH_HOST_BINARY, arguments, steps, run.output);
    return run;
  }

  std::unique_ptr<host::DemoWorld> world_;
  std::ostringstream made_;
};

}  // namespace zph::test
