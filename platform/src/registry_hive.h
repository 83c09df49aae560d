// Internal: one hive file, its parsed tree and its text form.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace zph::platform::detail {

struct RegValue {
  std::u16string name;  // as first written
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct RegKey {
  std::u16string name;
  std::map<std::u16string, RegKey> subkeys;  // by folded name: the enumeration order
  std::map<std::u16string, RegValue> values;
};

// The deepest a key may lie below its hive's root: a deeper hive is damaged.
constexpr size_t kMaxKeyDepth = 512;

// Upper-cased ASCII letters: the comparison key of registry names.
std::u16string fold(const std::u16string& name);

// Text form, one line each: "K <key path>" then its values as "V <name> <type> <hex bytes>";
// names are UTF-8 with '%XX' for bytes that would break a line or field.
std::string serialise_hive(const RegKey& root);
bool parse_hive(const std::string& text, RegKey& root);

class HiveFile {
 public:
  explicit HiveFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  bool exists() const;
  // The current tree (empty when the file is missing); null when the file is damaged.
  // Cached while the file is unchanged (every write replaces it, so its inode changes).
  std::shared_ptr<const RegKey> read() const;
  // Runs change on the tree under the hive's exclusive lock; a change answering
  // ERROR_SUCCESS is written atomically. Answers the change's result or the write's error.
  LONG update(const std::function<LONG(RegKey& root)>& change) const;
  // The file's modification time in Windows FILETIME units (0 when missing).
  ULONGLONG last_write_time() const;

 private:
  std::string path_;
};

}  // namespace zph::platform::detail
