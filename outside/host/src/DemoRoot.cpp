/*
 * Makes a temporary root directory, points ZPH_ROOT and the platform library at it, and deletes
 * the tree when the object goes away.
 */
#include "DemoRoot.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/settings.h"

namespace zph::host {

DemoRoot::~DemoRoot() {
  // An empty path_ means that make did not succeed, so there is nothing to remove.
  if (path_.empty() || keep_) return;
  // Forgotten first, so a late platform user cannot recreate it.
  unsetenv("ZPH_ROOT");
  platform::reset_root();
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool DemoRoot::make(std::string& message) {
  const char* temp = getenv("TMPDIR");
  std::string pattern =
      std::string(temp != nullptr && *temp != '\0' ? temp : "/tmp") + "/zph-demo-XXXXXX";
  // mkdtemp replaces the six X in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    message = "cannot make a root under " + pattern + ": " + std::strerror(errno);
    return false;
  }
  path_ = pattern;
  setenv("ZPH_ROOT", path_.c_str(), 1);
  platform::reset_root();
  message = path_;
  return true;
}

}  // namespace zph::host
