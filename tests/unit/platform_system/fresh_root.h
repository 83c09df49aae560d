// Each test gets its own ZPH_ROOT, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/settings.h"

class FreshRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zph-sys-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("ZPH_ROOT", root_.c_str(), 1);
    zph::platform::reset_root();
  }
  void TearDown() override {
    // A late user of the platform (a thread ending, a static destructor) must not recreate
    // the removed root.
    unsetenv("ZPH_ROOT");
    zph::platform::reset_root();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::string root_;
};
