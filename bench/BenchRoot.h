// A fresh ZPH_ROOT for one benchmark program, removed when the program ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/settings.h"

namespace bench {

struct BenchRoot {
  std::string path;
  // pattern: a mkdtemp pattern, ending in XXXXXX.
  explicit BenchRoot(std::string pattern) {
    path = mkdtemp(pattern.data());
    setenv("ZPH_ROOT", path.c_str(), 1);
    zph::platform::reset_root();
  }
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;
  ~BenchRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace bench
