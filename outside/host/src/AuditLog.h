// Audit events the core service received ("send_zq_event"), one line each in the file
// audit.log of the host's folder under the root: the parameters in the order sent, as
// name=value separated by tabs, UTF-8, with '\\', tab and line ends escaped.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zph::host {

class AuditLog {
 public:
  static std::string file_path();
  // False when the line cannot be written.
  bool append(const std::vector<std::pair<std::u16string, std::u16string>>& fields);
  // The lines written so far (under the current root), without their line ends.
  static std::vector<std::string> lines();

 private:
  std::mutex mutex_;
};

}  // namespace zph::host
