// A fresh root per test, and the child process of the cross-process tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"

namespace sync_test {

class RootedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string m_root;
};

// Starts the child program with `args`; answers its pid.
int spawn_child(const std::vector<std::string>& args);
// Waits for the child and answers its exit code (-1 when it did not exit normally).
int wait_child(int pid);

}  // namespace sync_test
