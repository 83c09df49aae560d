#include "registry_hive.h"

#include <sys/stat.h>

#include <mutex>
#include <sstream>
#include <vector>

#include "locked_file.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace zph::platform::detail {

namespace {

constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ull;

std::string escape(const std::u16string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : utf16_to_utf8(name)) {
    if (c <= 0x20 || c == '%' || c == 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool unescape(const std::string& text, std::u16string& name) {
  std::string raw;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      raw += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    raw += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  name = utf8_to_utf16(raw);
  return true;
}

void serialise_values(const RegKey& key, std::string& out) {
  static const char hex[] = "0123456789abcdef";
  for (const auto& entry : key.values) {
    const RegValue& v = entry.second;
    out += "V ";
    out += v.name.empty() ? std::string("%") : escape(v.name);
    out += " " + std::to_string(v.type) + " ";
    for (BYTE b : v.data) {
      out += hex[b >> 4];
      out += hex[b & 15];
    }
    out += "\n";
  }
}

struct CacheEntry {
  ino_t inode = 0;
  timespec modified{};
  off_t size = 0;
  std::shared_ptr<const RegKey> tree;
};

struct HiveCache {
  std::mutex lock;
  std::map<std::string, CacheEntry> entries;
};

HiveCache& cache() {
  static HiveCache* instance = new HiveCache();
  return *instance;
}

}  // namespace

std::u16string fold(const std::u16string& name) {
  std::u16string out = name;
  for (char16_t& c : out) c = towupper_ascii(c);
  return out;
}

std::string serialise_hive(const RegKey& root) {
  std::string out = "ZPH-HIVE 1\nK \n";
  serialise_values(root, out);
  // Depth first without recursion: one path, cut back to its parent's length on the way up.
  struct Level {
    std::map<std::u16string, RegKey>::const_iterator next, end;
    size_t path_length;
  };
  std::vector<Level> levels{{root.subkeys.begin(), root.subkeys.end(), 0}};
  std::string path;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.end) {
      levels.pop_back();
      continue;
    }
    const RegKey& key = level.next->second;
    ++level.next;
    path.resize(level.path_length);
    if (!path.empty()) path += '\\';
    path += escape(key.name);
    out += "K " + path + "\n";
    serialise_values(key, out);
    levels.push_back({key.subkeys.begin(), key.subkeys.end(), path.size()});
  }
  return out;
}

bool parse_hive(const std::string& text, RegKey& root) {
  root = RegKey();
  if (text.empty()) return true;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "ZPH-HIVE 1") return false;
  RegKey* current = nullptr;
  while (std::getline(in, line)) {
    if (line.size() < 2 || line[1] != ' ') return false;
    std::string rest = line.substr(2);
    if (line[0] == 'K') {
      current = &root;
      size_t start = 0;
      size_t depth = 0;
      while (!rest.empty() && start <= rest.size()) {
        if (++depth > kMaxKeyDepth) return false;
        size_t end = rest.find('\\', start);
        if (end == std::string::npos) end = rest.size();
        std::u16string name;
        if (end == start || !unescape(rest.substr(start, end - start), name)) return false;
        RegKey& child = current->subkeys[fold(name)];
        child.name = name;
        current = &child;
        start = end + 1;
      }
    } else if (line[0] == 'V' && current != nullptr) {
      size_t a = rest.find(' ');
      size_t b = a == std::string::npos ? a : rest.find(' ', a + 1);
      if (b == std::string::npos) return false;
      RegValue value;
      std::string name = rest.substr(0, a);
      if (name != "%" && !unescape(name, value.name)) return false;
      value.type = static_cast<DWORD>(std::strtoul(rest.substr(a + 1, b - a - 1).c_str(), nullptr, 10));
      std::string bytes = rest.substr(b + 1);
      if (bytes.size() % 2 != 0) return false;
      for (size_t i = 0; i < bytes.size(); i += 2) {
        int hi = hex_digit(bytes[i]), lo = hex_digit(bytes[i + 1]);
        if (hi < 0 || lo < 0) return false;
        value.data.push_back(static_cast<BYTE>(hi * 16 + lo));
      }
      current->values[fold(value.name)] = std::move(value);
    } else {
      return false;
    }
  }
  return true;
}

bool HiveFile::exists() const {
  struct stat st {};
  return stat(path_.c_str(), &st) == 0;
}

std::shared_ptr<const RegKey> HiveFile::read() const {
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) return std::make_shared<RegKey>();
  HiveCache& c = cache();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.entries.find(path_);
    if (it != c.entries.end() && it->second.inode == st.st_ino && it->second.size == st.st_size &&
        it->second.modified.tv_sec == st.st_mtim.tv_sec && it->second.modified.tv_nsec == st.st_mtim.tv_nsec)
      return it->second.tree;
  }
  auto text = read_whole_file(path_);
  auto tree = std::make_shared<RegKey>();
  if (text && !parse_hive(*text, *tree)) return nullptr;
  std::lock_guard<std::mutex> guard(c.lock);
  c.entries[path_] = CacheEntry{st.st_ino, st.st_mtim, st.st_size, tree};
  return tree;
}

LONG HiveFile::update(const std::function<LONG(RegKey& root)>& change) const {
  LONG result = ERROR_SUCCESS;
  bool written = update_locked_file(path_, [&](std::string& contents) {
    RegKey root;
    if (!parse_hive(contents, root)) {
      result = ERROR_BADDB;  // never overwrite a hive we cannot read
      return false;
    }
    result = change(root);
    if (result != ERROR_SUCCESS) return false;
    contents = serialise_hive(root);
    return true;
  });
  if (!written && result == ERROR_SUCCESS) return ERROR_CANTWRITE;
  return result;
}

ULONGLONG HiveFile::last_write_time() const {
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) return 0;
  return kUnixEpochAsFileTime + static_cast<ULONGLONG>(st.st_mtim.tv_sec) * 10000000ull +
         static_cast<ULONGLONG>(st.st_mtim.tv_nsec) / 100;
}

}  // namespace zph::platform::detail
