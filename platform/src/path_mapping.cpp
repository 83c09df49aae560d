#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "mapped_folder.h"
#include "platform/codepage.h"
#include "platform/identity.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace zph::platform {

namespace {

constexpr char16_t kOutsideDrive = u'Z';

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }
bool is_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool starts_with(const std::u16string& s, const std::u16string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::u16string> split_components(const std::u16string& text) {
  std::vector<std::u16string> parts;
  std::u16string current;
  for (char16_t c : text) {
    if (is_sep(c)) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(current);
  return parts;
}

// "." dropped, ".." climbs but never above the root, empty components collapse.
std::u16string join_resolved(const std::u16string& prefix, const std::u16string& rest) {
  std::vector<std::u16string> kept;
  for (const std::u16string& part : split_components(rest)) {
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::u16string out = prefix + u"\\";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += u'\\';
    out += kept[i];
  }
  if (!kept.empty() && !rest.empty() && is_sep(rest.back())) out += u'\\';
  return out;
}

std::string working_directory() {
  std::vector<char> buffer(PATH_MAX);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

bool names_equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The entry of dir named like name ignoring case: name itself when it exists as spelled.
std::string resolve_case(const std::string& dir, const std::string& name) {
  struct stat st {};
  std::string exact = (dir == "/" ? "" : dir) + "/" + name;
  if (lstat(exact.c_str(), &st) == 0) return name;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str()), closedir);
  if (!listing) return name;
  while (dirent* entry = readdir(listing.get())) {
    if (names_equal_ignoring_case(entry->d_name, name)) return entry->d_name;
  }
  return name;
}

DWORD check_names(const std::u16string& path, size_t from) {
  for (size_t i = from; i < path.size(); ++i) {
    char16_t c = path[i];
    if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' ||
        c == u'*')
      return ERROR_INVALID_NAME;
  }
  for (const std::u16string& part : split_components(path.substr(from)))
    if (part == u"..") return ERROR_BAD_PATHNAME;
  return ERROR_SUCCESS;
}

std::string map_failed(DWORD code, DWORD* error) {
  if (error != nullptr) *error = code;
  return std::string();
}

// The Linux spelling of a root, and of its resolved form when it differs (say /tmp links).
std::vector<std::string> root_spellings() {
  std::vector<std::string> roots{root()};
  char resolved[PATH_MAX];
  if (realpath(roots[0].c_str(), resolved) != nullptr && roots[0] != resolved)
    roots.emplace_back(resolved);
  return roots;
}

std::string normalise_linux(const std::string& path) {
  std::string absolute = path.empty() || path[0] != '/' ? working_directory() + "/" + path : path;
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= absolute.size()) {
    size_t end = absolute.find('/', start);
    if (end == std::string::npos) end = absolute.size();
    std::string part = absolute.substr(start, end - start);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& part : kept) out += "/" + part;
  return out.empty() ? "/" : out;
}

}  // namespace

std::u16string current_windows_directory() { return unmap_path(working_directory()); }

std::u16string full_windows_path(const std::u16string& input) {
  if (input.size() >= 4 && is_sep(input[0]) && is_sep(input[1]) &&
      (input[2] == u'?' || input[2] == u'.') && is_sep(input[3]))
    return input;
  std::u16string path = input;
  for (char16_t& c : path)
    if (c == u'/') c = u'\\';
  if (starts_with(path, u"\\\\")) {
    // \\server\share stays the root; what follows resolves beneath it.
    size_t server_end = path.find(u'\\', 2);
    if (server_end == std::u16string::npos) return path;
    size_t share_end = path.find(u'\\', server_end + 1);
    if (share_end == std::u16string::npos) return path;
    return join_resolved(path.substr(0, share_end), path.substr(share_end + 1));
  }
  if (path.size() >= 2 && is_letter(path[0]) && path[1] == u':') {
    std::u16string drive = path.substr(0, 2);
    drive[0] = towupper_ascii(drive[0]);
    std::u16string rest = path.substr(2);
    if (!rest.empty() && rest[0] == u'\\') return join_resolved(drive, rest);
    // Drive-relative: against the current directory when it is on that drive.
    std::u16string cwd = current_windows_directory();
    if (towupper_ascii(cwd[0]) == drive[0])
      return join_resolved(drive, cwd.substr(2) + u"\\" + rest);
    return join_resolved(drive, rest);
  }
  std::u16string cwd = current_windows_directory();
  if (!path.empty() && path[0] == u'\\') return join_resolved(cwd.substr(0, 2), path);
  return join_resolved(cwd.substr(0, 2), cwd.substr(2) + u"\\" + path);
}

std::string map_path(const std::u16string& windowsPath, DWORD* error) {
  if (error != nullptr) *error = ERROR_SUCCESS;
  if (windowsPath.empty()) return map_failed(ERROR_INVALID_NAME, error);
  std::u16string path = windowsPath;
  if (path.size() >= 4 && is_sep(path[0]) && is_sep(path[1]) && is_sep(path[3])) {
    if (path[2] == u'.') return map_failed(ERROR_INVALID_NAME, error);  // devices are not files
    if (path[2] == u'?') path = path.substr(4);                         // literal-path prefix
  }
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1]))
    return map_failed(ERROR_BAD_NETPATH, error);
  if (starts_with(path, u"UNC\\") || starts_with(path, u"unc\\"))
    return map_failed(ERROR_BAD_NETPATH, error);
  size_t names_from = (path.size() >= 2 && is_letter(path[0]) && path[1] == u':') ? 2 : 0;
  DWORD bad = check_names(path, names_from);
  if (bad != ERROR_SUCCESS) return map_failed(bad, error);

  std::u16string full = full_windows_path(path);
  char16_t drive = towupper_ascii(full[0]);
  const std::string drive_path =
      drive == kOutsideDrive ? std::string("/") : root() + "/" + static_cast<char>(drive);
  std::vector<std::string> names;
  std::string exact = drive_path;
  for (const std::u16string& part : split_components(full.substr(3))) {
    if (part.empty()) continue;
    std::string name = utf16_to_utf8(part);
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
      return map_failed(ERROR_INVALID_NAME, error);
    exact += (exact == "/" ? "" : "/") + name;
    names.push_back(std::move(name));
  }
  // A path that exists as spelled has every folder on its way as spelled too: nothing to
  // match ignoring case, and the drive is there.
  struct stat st {};
  if (!names.empty() && lstat(exact.c_str(), &st) == 0) return exact;
  // The system drive always exists, as on any Windows machine.
  if (drive == u'C') mkdir(drive_path.c_str(), 0700);
  std::string linux_path = drive_path;
  for (const std::string& name : names)
    linux_path += (linux_path == "/" ? "" : "/") + resolve_case(linux_path, name);
  return linux_path;
}

std::u16string unmap_path(const std::string& linuxPath) {
  std::string path = normalise_linux(linuxPath);
  for (const std::string& r : root_spellings()) {
    if (path.size() < r.size() + 2 || path.compare(0, r.size(), r) != 0 || path[r.size()] != '/')
      continue;
    char letter = path[r.size() + 1];
    bool drive_dir = letter >= 'A' && letter < 'A' + (kOutsideDrive - u'A') &&
                     (path.size() == r.size() + 2 || path[r.size() + 2] == '/');
    if (!drive_dir) continue;
    std::u16string out = std::u16string(1, static_cast<char16_t>(letter)) + u":\\";
    std::string rest = path.size() > r.size() + 3 ? path.substr(r.size() + 3) : std::string();
    std::u16string wide = utf8_to_utf16(rest);
    for (char16_t& c : wide)
      if (c == u'/') c = u'\\';
    return out + wide;
  }
  std::u16string wide = utf8_to_utf16(path);
  for (char16_t& c : wide)
    if (c == u'/') c = u'\\';
  return std::u16string(1, kOutsideDrive) + u":" + wide;
}

std::u16string common_app_data_folder() { return u"C:\\ProgramData"; }

namespace {

std::u16string profile_folder_of(const Identity& id) {
  if (id.sid == kLocalSystemSid) return u"C:\\Windows\\System32\\config\\systemprofile";
  // A name that cannot be one folder name falls back to the SID, which always can.
  std::u16string name = id.user;
  bool usable = !name.empty() && name != u"." && name != u"..";
  for (char16_t c : name)
    if (c < 0x20 || is_sep(c) || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' ||
        c == u'>' || c == u'|')
      usable = false;
  return u"C:\\Users\\" + (usable ? name : id.sid);
}

}  // namespace

std::u16string user_profile_folder() { return profile_folder_of(process_identity()); }

std::u16string temp_folder() {
  const Identity id = process_identity();
  if (id.sid == kLocalSystemSid) return u"C:\\Windows\\Temp";
  return profile_folder_of(id) + u"\\AppData\\Local\\Temp";
}

namespace detail {

std::string ensure_mapped_folder(const std::u16string& windowsFolder) {
  std::string mapped = map_path(windowsFolder);
  if (mapped.empty()) return mapped;
  // Asked for on every trace line: a folder already there needs no walk from the top.
  struct stat st {};
  if (stat(mapped.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return mapped;
  for (size_t pos = 1; pos <= mapped.size(); ++pos)
    if (pos == mapped.size() || mapped[pos] == '/') mkdir(mapped.substr(0, pos).c_str(), 0700);
  return mapped;
}

}  // namespace detail
}  // namespace zph::platform
