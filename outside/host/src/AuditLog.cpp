#include "AuditLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "platform/codepage.h"
#include "platform/settings.h"

namespace zph::host {

namespace {

std::string escaped(const std::u16string& text) {
  std::string out;
  for (char c : platform::utf16_to_utf8(text)) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string AuditLog::file_path() { return platform::root_subdir("host") + "/audit.log"; }

bool AuditLog::append(const std::vector<std::pair<std::u16string, std::u16string>>& fields) {
  std::string line;
  for (const auto& field : fields) {
    if (!line.empty()) line += '\t';
    line += escaped(field.first) + "=" + escaped(field.second);
  }
  line += '\n';
  std::lock_guard<std::mutex> hold(mutex_);
  const int fd = open(file_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const ssize_t written = write(fd, line.data(), line.size());
  const bool closed = close(fd) == 0;
  return written == static_cast<ssize_t>(line.size()) && closed;
}

std::vector<std::string> AuditLog::lines() {
  std::vector<std::string> result;
  std::ifstream file(file_path());
  for (std::string line; std::getline(file, line);) result.push_back(line);
  return result;
}

}  // namespace zph::host
