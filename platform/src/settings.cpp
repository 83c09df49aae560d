#include "platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

namespace zph::platform {

namespace {

struct SettingsState {
  std::mutex lock;
  bool loaded = false;
  std::string root;
  std::map<std::string, std::string> file_values;
  std::map<std::string, std::string> process_values;
};

SettingsState& state() {
  static SettingsState* instance = new SettingsState();  // outlives static destructors
  return *instance;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

void make_dirs(const std::string& path, mode_t mode) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return;
    }
  }
}

// What makes a root unusable, or "" for the caller's own folder that nobody else can enter.
// The folder is checked through a descriptor opened without following a link, so what is
// checked is what was opened.
std::string root_fault(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::string("it cannot be read: ") + strerror(errno);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::string("it cannot be opened: ") + strerror(errno);
  const int rc = fstat(fd, &st);
  close(fd);
  if (rc != 0) return std::string("it cannot be read: ") + strerror(errno);
  if (st.st_uid != geteuid())
    return "it belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
           std::to_string(geteuid()) + ")";
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("its mode ") + mode + " lets group or others in (it must be 0700)";
  }
  return std::string();
}

// A process that cannot have its root must not run on another one, and root() has no way to
// answer a failure: the process ends with EX_NOPERM after saying which folder and why.
[[noreturn]] void refuse_root(const std::string& path, const std::string& fault) {
  std::fprintf(stderr, "zph: refusing the platform root %s: %s\n", path.c_str(), fault.c_str());
  std::fflush(stderr);
  _exit(EX_NOPERM);
}

// Caller holds the lock.
void load_locked(SettingsState& s) {
  if (s.loaded) return;
  const char* env = std::getenv("ZPH_ROOT");
  if (env != nullptr && *env != '\0') {
    s.root = env;
  } else {
    const char* temp = std::getenv("TMPDIR");
    s.root = std::string(temp != nullptr && *temp == '/' ? temp : "/tmp");
    while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
    s.root += "/zph-root-" + std::to_string(geteuid());
  }
  while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
  // The folders above a root named by ZPH_ROOT are the caller's choice; the root itself is
  // made 0700 in one step, or must already be the caller's own at 0700.
  const size_t slash = s.root.find_last_of('/');
  if (slash != std::string::npos && slash > 0) make_dirs(s.root.substr(0, slash), 0700);
  if (mkdir(s.root.c_str(), 0700) != 0 && errno != EEXIST)
    refuse_root(s.root, std::string("it cannot be made: ") + strerror(errno));
  const std::string fault = root_fault(s.root);
  if (!fault.empty()) refuse_root(s.root, fault);
  s.file_values.clear();
  std::ifstream in(s.root + "/platform.conf");
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    s.file_values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  s.loaded = true;
}

}  // namespace

std::string root() {
  SettingsState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  load_locked(s);
  return s.root;
}

void reset_root() {
  SettingsState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.loaded = false;
  s.process_values.clear();
}

std::string root_subdir(const std::string& relative) {
  std::string path = root() + "/" + relative;
  make_dirs(path, 0700);
  return path;
}

std::optional<std::string> setting(const std::string& name) {
  SettingsState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  load_locked(s);
  auto it = s.process_values.find(name);
  if (it != s.process_values.end()) return it->second;
  it = s.file_values.find(name);
  if (it != s.file_values.end()) return it->second;
  return std::nullopt;
}

std::string setting_or(const std::string& name, const std::string& fallback) {
  auto value = setting(name);
  return value ? *value : fallback;
}

void set_setting(const std::string& name, const std::string& value) {
  SettingsState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  load_locked(s);
  s.process_values[name] = value;
}

void clear_setting(const std::string& name) {
  SettingsState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.process_values.erase(name);
}

}  // namespace zph::platform
