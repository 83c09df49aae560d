// Internal: small state files under the root that several processes update.
// Readers need no lock because writers replace the file whole (temp file + rename);
// writers serialise on an flock of a companion ".lock" file and re-read under it,
// so no process's update is lost.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zph::platform::detail {

// The file's bytes, or nullopt when it does not exist (or cannot be read).
std::optional<std::string> read_whole_file(const std::string& path);

// Runs update on the current contents (empty when the file is missing) under the exclusive
// lock; when it answers true, the new contents replace the file atomically. False when the
// lock or the write fails (errno tells why) or update declined.
bool update_locked_file(const std::string& path, const std::function<bool(std::string&)>& update);

}  // namespace zph::platform::detail
