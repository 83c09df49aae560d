#include "platform/registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/codepage.h"
#include "platform/handles.h"
#include "platform/identity.h"
#include "platform/settings.h"
#include "registry_hive.h"

namespace zph::platform {

namespace {

using detail::fold;
using detail::HiveFile;
using detail::RegKey;
using detail::RegValue;

constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

// Where a key lives: HKEY_USERS itself (no hive), or a path of folded names in one hive.
struct KeyLocation {
  bool users_root = false;
  std::string hive;
  std::vector<std::u16string> path;
};

class RegistryKey final : public KernelObject {
 public:
  RegistryKey(KeyLocation location, REGSAM access) : location(std::move(location)), access(access) {}
  KeyLocation location;
  REGSAM access;
};

std::string machine_hive() { return root_subdir("registry") + "/HKLM.hive"; }
std::string users_dir() { return root_subdir("registry/HKU"); }

// A loaded user's hive name is a file name: SIDs and the like, nothing that walks the tree.
bool usable_hive_name(const std::u16string& name) {
  if (name.empty() || name.size() > 184 || name[0] == u'.') return false;
  for (char16_t c : name)
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'-' ||
          c == u'_' || c == u'.'))
      return false;
  return true;
}

// The loaded user hives, sorted as the registry enumerates.
std::vector<std::u16string> loaded_user_hives() {
  std::vector<std::u16string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(users_dir().c_str()), closedir);
  if (!dir) return names;
  while (dirent* entry = readdir(dir.get())) {
    std::string file = entry->d_name;
    const std::string suffix = ".hive";
    if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    names.push_back(utf8_to_utf16(file.substr(0, file.size() - suffix.size())));
  }
  std::sort(names.begin(), names.end(),
            [](const std::u16string& a, const std::u16string& b) { return fold(a) < fold(b); });
  return names;
}

std::string user_hive_path(const std::u16string& name) {
  for (const std::u16string& loaded : loaded_user_hives())
    if (fold(loaded) == fold(name)) return users_dir() + "/" + utf16_to_utf8(loaded) + ".hive";
  return users_dir() + "/" + utf16_to_utf8(name) + ".hive";
}

bool predefined(HKEY key) {
  uintptr_t value = reinterpret_cast<uintptr_t>(key);
  return value >= 0x80000000u && value <= 0x80000003u;
}

// The location and access of an open or predefined key.
LONG resolve(HKEY key, KeyLocation& location, REGSAM& access) {
  access = KEY_ALL_ACCESS;
  if (key == HKEY_LOCAL_MACHINE) {
    location = {false, machine_hive(), {}};
  } else if (key == HKEY_CLASSES_ROOT) {
    location = {false, machine_hive(), {u"SOFTWARE", u"CLASSES"}};
  } else if (key == HKEY_USERS) {
    location = {true, "", {}};
  } else if (key == HKEY_CURRENT_USER) {
    std::u16string sid = process_identity().sid;
    if (!usable_hive_name(sid)) return ERROR_FILE_NOT_FOUND;
    location = {false, user_hive_path(sid), {}};
  } else {
    auto object = handle_lookup_as<RegistryKey>(reinterpret_cast<HANDLE>(key));
    if (!object) return ERROR_INVALID_HANDLE;
    location = object->location;
    access = object->access;
  }
  return ERROR_SUCCESS;
}

// Appends a sub-key path ("a\b\c") to a location; a leading '\' or an empty inner name is
// refused, a trailing '\' ignored.
LONG descend(KeyLocation& location, LPCWSTR subKey) {
  if (subKey == nullptr || *subKey == 0) return ERROR_SUCCESS;
  std::u16string text(subKey);
  if (text[0] == u'\\') return ERROR_BAD_PATHNAME;
  if (text.back() == u'\\') text.pop_back();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(u'\\', start);
    if (end == std::u16string::npos) end = text.size();
    std::u16string name = text.substr(start, end - start);
    if (name.empty()) return ERROR_BAD_PATHNAME;
    if (name.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    if (location.users_root) {
      if (!usable_hive_name(name)) return ERROR_FILE_NOT_FOUND;
      location = {false, user_hive_path(name), {}};
    } else {
      location.path.push_back(fold(name));
    }
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

const RegKey* find_key(const RegKey& root, const std::vector<std::u16string>& path) {
  const RegKey* key = &root;
  for (const std::u16string& name : path) {
    auto it = key->subkeys.find(name);
    if (it == key->subkeys.end()) return nullptr;
    key = &it->second;
  }
  return key;
}

RegKey* find_key(RegKey& root, const std::vector<std::u16string>& path) {
  return const_cast<RegKey*>(find_key(static_cast<const RegKey&>(root), path));
}

// The key's current contents; error ERROR_FILE_NOT_FOUND (or `missing`) when it is gone.
struct Snapshot {
  std::shared_ptr<const RegKey> tree;
  const RegKey* key = nullptr;
};

LONG snapshot(const KeyLocation& location, Snapshot& out, LONG missing = ERROR_FILE_NOT_FOUND) {
  HiveFile hive(location.hive);
  if (location.hive.rfind(users_dir(), 0) == 0 && !hive.exists()) return missing;
  out.tree = hive.read();
  if (!out.tree) return ERROR_BADDB;
  out.key = find_key(*out.tree, location.path);
  return out.key != nullptr ? ERROR_SUCCESS : missing;
}

LONG open_handle(const KeyLocation& location, REGSAM access, PHKEY result) {
  HANDLE handle = handle_insert(std::make_shared<RegistryKey>(location, access & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY)));
  *result = reinterpret_cast<HKEY>(handle);
  return ERROR_SUCCESS;
}

// Opens key for the given need, checking the handle's access.
LONG located(HKEY key, REGSAM need, KeyLocation& location) {
  REGSAM access = 0;
  LONG error = resolve(key, location, access);
  if (error != ERROR_SUCCESS) return error;
  if ((access & need) != need) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

std::u16string value_key(LPCWSTR name) { return fold(name == nullptr ? u"" : name); }

}  // namespace

}  // namespace zph::platform

using namespace zph::platform;

extern "C" LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyLocation location;
  LONG error = located(key, 0, location);
  if (error == ERROR_SUCCESS) error = descend(location, subKey);
  if (error != ERROR_SUCCESS) return error;
  if (!location.users_root) {
    Snapshot current;
    error = snapshot(location, current);
    if (error != ERROR_SUCCESS) return error;
  }
  return open_handle(location, desired, result);
}

extern "C" LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM desired,
                                const LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
  if (result == nullptr || subKey == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyLocation location;
  LONG error = located(key, 0, location);
  if (error != ERROR_SUCCESS) return error;
  KeyLocation parent = location;
  if (!*subKey) {
    REGSAM ignored;
    resolve(key, location, ignored);
  } else {
    std::u16string text(subKey);
    // The names as written, for the keys this call creates.
    std::vector<std::u16string> names;
    error = descend(location, subKey);
    if (error != ERROR_SUCCESS) return error;
    if (location.users_root) return ERROR_ACCESS_DENIED;
    size_t start = 0;
    if (text.back() == u'\\') text.pop_back();
    while (start <= text.size()) {
      size_t end = text.find(u'\\', start);
      if (end == std::u16string::npos) end = text.size();
      names.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    if (parent.users_root) names.erase(names.begin());  // the hive's own name
    if (location.path.size() > detail::kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
    REGSAM parent_access = 0;
    resolve(key, parent, parent_access);
    if (!predefined(key) && !(parent_access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    size_t created_from = location.path.size() - names.size();
    DWORD outcome = REG_OPENED_EXISTING_KEY;
    error = HiveFile(location.hive).update([&](RegKey& root) -> LONG {
      RegKey* node = find_key(root, std::vector<std::u16string>(location.path.begin(), location.path.begin() + created_from));
      if (node == nullptr) return ERROR_KEY_DELETED;
      outcome = REG_OPENED_EXISTING_KEY;
      for (size_t i = 0; i < names.size(); ++i) {
        auto it = node->subkeys.find(location.path[created_from + i]);
        if (it == node->subkeys.end()) {
          it = node->subkeys.emplace(location.path[created_from + i], RegKey()).first;
          it->second.name = names[i];
          outcome = REG_CREATED_NEW_KEY;
        }
        node = &it->second;
      }
      // Nothing new: leave the file as it is.
      return outcome == REG_CREATED_NEW_KEY || !HiveFile(location.hive).exists() ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    });
    if (error == ERROR_ALREADY_EXISTS) error = ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) return error;
    if (disposition != nullptr) *disposition = outcome;
  }
  return open_handle(location, desired, result);
}

extern "C" LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                                 LPDWORD dataSize) {
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  KeyLocation location;
  LONG error = located(key, KEY_QUERY_VALUE, location);
  if (error != ERROR_SUCCESS) return error;
  if (location.users_root) return ERROR_FILE_NOT_FOUND;
  Snapshot current;
  error = snapshot(location, current, predefined(key) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
  if (error != ERROR_SUCCESS) return error;
  auto it = current.key->values.find(value_key(valueName));
  if (it == current.key->values.end()) return ERROR_FILE_NOT_FOUND;
  const RegValue& value = it->second;
  if (type != nullptr) *type = value.type;
  if (dataSize == nullptr) return ERROR_SUCCESS;
  DWORD size = static_cast<DWORD>(value.data.size());
  if (data != nullptr && *dataSize < size) {
    *dataSize = size;
    return ERROR_MORE_DATA;
  }
  if (data != nullptr && size > 0) std::memcpy(data, value.data.data(), size);
  *dataSize = size;
  return ERROR_SUCCESS;
}

extern "C" LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
  if (data == nullptr && dataSize > 0) return ERROR_INVALID_PARAMETER;
  if (valueName != nullptr && std::u16string(valueName).size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  KeyLocation location;
  LONG error = located(key, KEY_SET_VALUE, location);
  if (error != ERROR_SUCCESS) return error;
  if (location.users_root) return ERROR_ACCESS_DENIED;
  RegValue value;
  value.name = valueName == nullptr ? u"" : valueName;
  value.type = type;
  value.data.assign(data, data + dataSize);
  return HiveFile(location.hive).update([&](RegKey& root) -> LONG {
    RegKey* node = find_key(root, location.path);
    if (node == nullptr) return ERROR_KEY_DELETED;
    node->values[fold(value.name)] = value;
    return ERROR_SUCCESS;
  });
}

extern "C" LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  KeyLocation location;
  LONG error = located(key, KEY_SET_VALUE, location);
  if (error != ERROR_SUCCESS) return error;
  if (location.users_root) return ERROR_FILE_NOT_FOUND;
  return HiveFile(location.hive).update([&](RegKey& root) -> LONG {
    RegKey* node = find_key(root, location.path);
    if (node == nullptr) return ERROR_KEY_DELETED;
    return node->values.erase(value_key(valueName)) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

namespace {

LONG delete_key(HKEY key, LPCWSTR subKey, bool tree) {
  KeyLocation location;
  LONG error = located(key, 0, location);
  if (error == ERROR_SUCCESS) error = descend(location, subKey);
  if (error != ERROR_SUCCESS) return error;
  if (location.users_root) return ERROR_ACCESS_DENIED;
  bool whole_hive = location.path.empty();
  if (whole_hive && !tree) return ERROR_ACCESS_DENIED;  // a hive's root is not deletable
  return HiveFile(location.hive).update([&](RegKey& root) -> LONG {
    if (whole_hive) {
      root.subkeys.clear();
      root.values.clear();
      return ERROR_SUCCESS;
    }
    RegKey* parent = find_key(root, std::vector<std::u16string>(location.path.begin(), location.path.end() - 1));
    if (parent == nullptr) return ERROR_FILE_NOT_FOUND;
    auto it = parent->subkeys.find(location.path.back());
    if (it == parent->subkeys.end()) return ERROR_FILE_NOT_FOUND;
    if (!tree && !it->second.subkeys.empty()) return ERROR_ACCESS_DENIED;
    parent->subkeys.erase(it);
    return ERROR_SUCCESS;
  });
}

}  // namespace

extern "C" LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  if (subKey == nullptr || *subKey == 0) return ERROR_INVALID_PARAMETER;
  return delete_key(key, subKey, false);
}

extern "C" LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey) { return delete_key(key, subKey, true); }

extern "C" LONG RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD nameSize) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  KeyLocation location;
  LONG error = located(key, KEY_ENUMERATE_SUB_KEYS, location);
  if (error != ERROR_SUCCESS) return error;
  std::u16string found;
  if (location.users_root) {
    std::vector<std::u16string> hives = loaded_user_hives();
    if (index >= hives.size()) return ERROR_NO_MORE_ITEMS;
    found = hives[index];
  } else {
    Snapshot current;
    error = snapshot(location, current, predefined(key) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
    if (error == ERROR_FILE_NOT_FOUND) return ERROR_NO_MORE_ITEMS;
    if (error != ERROR_SUCCESS) return error;
    if (index >= current.key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    found = std::next(current.key->subkeys.begin(), index)->second.name;
  }
  if (nameSize < found.size() + 1) return ERROR_MORE_DATA;
  found.copy(name, found.size());
  name[found.size()] = 0;
  return ERROR_SUCCESS;
}

extern "C" LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD, LPDWORD type,
                              LPBYTE data, LPDWORD dataSize) {
  if (name == nullptr || nameSize == nullptr || (data != nullptr && dataSize == nullptr))
    return ERROR_INVALID_PARAMETER;
  KeyLocation location;
  LONG error = located(key, KEY_QUERY_VALUE, location);
  if (error != ERROR_SUCCESS) return error;
  if (location.users_root) return ERROR_NO_MORE_ITEMS;
  Snapshot current;
  error = snapshot(location, current, predefined(key) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
  if (error == ERROR_FILE_NOT_FOUND) return ERROR_NO_MORE_ITEMS;
  if (error != ERROR_SUCCESS) return error;
  if (index >= current.key->values.size()) return ERROR_NO_MORE_ITEMS;
  const RegValue& value = std::next(current.key->values.begin(), index)->second;
  if (*nameSize < value.name.size() + 1) return ERROR_MORE_DATA;
  value.name.copy(name, value.name.size());
  name[value.name.size()] = 0;
  *nameSize = static_cast<DWORD>(value.name.size());
  if (type != nullptr) *type = value.type;
  if (dataSize != nullptr) {
    DWORD size = static_cast<DWORD>(value.data.size());
    bool fits = data == nullptr || *dataSize >= size;
    if (data != nullptr && fits && size > 0) std::memcpy(data, value.data.data(), size);
    *dataSize = size;
    if (!fits) return ERROR_MORE_DATA;
  }
  return ERROR_SUCCESS;
}

extern "C" LONG RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classSize, LPDWORD, LPDWORD subKeys,
                                 LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values,
                                 LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                 LPDWORD securityDescriptorSize, FILETIME* lastWriteTime) {
  KeyLocation location;
  LONG error = located(key, KEY_QUERY_VALUE, location);
  if (error != ERROR_SUCCESS) return error;
  std::vector<std::u16string> names;
  DWORD value_count = 0, longest_value_name = 0, longest_value = 0;
  ULONGLONG written = 0;
  if (location.users_root) {
    names = loaded_user_hives();
  } else {
    Snapshot current;
    error = snapshot(location, current, predefined(key) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
    if (error != ERROR_SUCCESS && !(error == ERROR_FILE_NOT_FOUND && predefined(key))) return error;
    if (current.key != nullptr) {
      for (const auto& entry : current.key->subkeys) names.push_back(entry.second.name);
      for (const auto& entry : current.key->values) {
        ++value_count;
        longest_value_name = std::max(longest_value_name, static_cast<DWORD>(entry.second.name.size()));
        longest_value = std::max(longest_value, static_cast<DWORD>(entry.second.data.size()));
      }
    }
    written = HiveFile(location.hive).last_write_time();
  }
  DWORD longest_name = 0;
  for (const std::u16string& n : names) longest_name = std::max(longest_name, static_cast<DWORD>(n.size()));
  if (keyClass != nullptr && classSize != nullptr && *classSize > 0) keyClass[0] = 0;
  if (classSize != nullptr) *classSize = 0;
  if (subKeys != nullptr) *subKeys = static_cast<DWORD>(names.size());
  if (maxSubKeyLength != nullptr) *maxSubKeyLength = longest_name;
  if (maxClassLength != nullptr) *maxClassLength = 0;
  if (values != nullptr) *values = value_count;
  if (maxValueNameLength != nullptr) *maxValueNameLength = longest_value_name;
  if (maxValueLength != nullptr) *maxValueLength = longest_value;
  if (securityDescriptorSize != nullptr) *securityDescriptorSize = 0;
  if (lastWriteTime != nullptr) {
    lastWriteTime->dwLowDateTime = static_cast<DWORD>(written);
    lastWriteTime->dwHighDateTime = static_cast<DWORD>(written >> 32);
  }
  return ERROR_SUCCESS;
}

extern "C" LONG RegCloseKey(HKEY key) {
  if (predefined(key)) return ERROR_SUCCESS;
  if (!handle_lookup_as<RegistryKey>(reinterpret_cast<HANDLE>(key))) return ERROR_INVALID_HANDLE;
  handle_remove(reinterpret_cast<HANDLE>(key));
  return ERROR_SUCCESS;
}
