// Platform state and settings. Everything lives under one root directory named by the
// environment variable ZPH_ROOT; settings are process values a host sets at start-up,
// falling back to the root's "platform.conf" (lines of name=value).
#pragma once

#include <optional>
#include <string>

#include "platform/win32.h"

namespace zph::platform {

// The root directory (no trailing '/'). Without ZPH_ROOT, "zph-root-<euid>" in $TMPDIR (or
// /tmp). The root is made 0700 when missing; one that is not the caller's own real folder
// with no access for group or others ends the process: the reason on stderr, exit status
// EX_NOPERM (77). Nothing may run on a root another user can change.
ZPH_PLATFORM_API std::string root();
// Re-reads ZPH_ROOT and forgets cached settings (tests switch roots).
ZPH_PLATFORM_API void reset_root();
// A folder under the root, created (0700 for the folders the platform owns) when missing.
ZPH_PLATFORM_API std::string root_subdir(const std::string& relative);

ZPH_PLATFORM_API std::optional<std::string> setting(const std::string& name);
ZPH_PLATFORM_API std::string setting_or(const std::string& name, const std::string& fallback);
ZPH_PLATFORM_API void set_setting(const std::string& name, const std::string& value);
ZPH_PLATFORM_API void clear_setting(const std::string& name);

}  // namespace zph::platform
