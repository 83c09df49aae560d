#include "platform/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// Caller holds the lock.
void load_locked(SettingsState& s) {
  if (s.loaded) return;
  const char* env = std::getenv("ZPH_ROOT");
  if (env != nullptr && *env != '\0') {
    s.root = env;
    while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
  } else {
    s.root = "/tmp/zph-root-" + std::to_string(getuid());
  }
  make_dirs(s.root, 0700);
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
