// zph-reg: reads and writes the registry under $ZPH_ROOT from the command line.
//   zph-reg set    KEY NAME REG_SZ|REG_DWORD|REG_BINARY VALUE
//   zph-reg get    KEY NAME
//   zph-reg list   KEY
//   zph-reg delete KEY [NAME]        (without NAME: the key and everything under it)
// KEY starts with HKLM, HKU, HKCU or HKCR (or the long HKEY_ names). An empty NAME is the
// key's default value. DWORD values take decimal or 0x-hex; binary values are hex bytes.
// Exit status: 0 done, 1 not found or failed, 2 bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/registry.h"

namespace {

using zph::platform::utf16_to_utf8;
using zph::platform::utf8_to_utf16;

int usage() {
  std::fprintf(stderr,
               "usage: zph-reg set KEY NAME REG_SZ|REG_DWORD|REG_BINARY VALUE\n"
               "       zph-reg get KEY NAME\n"
               "       zph-reg list KEY\n"
               "       zph-reg delete KEY [NAME]\n");
  return 2;
}

bool split_key(const std::string& text, HKEY& hive, std::u16string& path) {
  struct Root {
    const char* short_name;
    const char* long_name;
    HKEY key;
  } roots[] = {{"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
               {"HKU", "HKEY_USERS", HKEY_USERS},
               {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
               {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}};
  std::string head = text.substr(0, text.find('\\'));
  for (const Root& r : roots) {
    if (strcasecmp(head.c_str(), r.short_name) == 0 || strcasecmp(head.c_str(), r.long_name) == 0) {
      hive = r.key;
      path = head.size() < text.size() ? utf8_to_utf16(text.substr(head.size() + 1)) : u"";
      return true;
    }
  }
  return false;
}

int fail(const char* what, LONG error) {
  std::fprintf(stderr, "zph-reg: %s: error %ld\n", what, static_cast<long>(error));
  return 1;
}

bool parse_value(const std::string& type, const std::string& text, DWORD& reg_type, std::vector<BYTE>& data) {
  if (type == "REG_SZ") {
    reg_type = REG_SZ;
    std::u16string wide = utf8_to_utf16(text);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(wide.c_str());
    data.assign(bytes, bytes + (wide.size() + 1) * sizeof(WCHAR));
    return true;
  }
  if (type == "REG_DWORD") {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != 0 || errno != 0 || value > 0xFFFFFFFFull || text[0] == '-') return false;
    reg_type = REG_DWORD;
    DWORD dword = static_cast<DWORD>(value);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&dword);
    data.assign(bytes, bytes + sizeof dword);
    return true;
  }
  if (type == "REG_BINARY") {
    if (text.size() % 2 != 0) return false;
    reg_type = REG_BINARY;
    for (size_t i = 0; i < text.size(); i += 2) {
      char* end = nullptr;
      std::string pair = text.substr(i, 2);
      unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
      if (*end != 0 || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
      data.push_back(static_cast<BYTE>(byte));
    }
    return true;
  }
  return false;
}

void print_value(DWORD type, const std::vector<BYTE>& data) {
  if ((type == REG_SZ || type == REG_EXPAND_SZ) && data.size() % 2 == 0) {
    std::u16string text(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    std::printf("REG_SZ %s\n", utf16_to_utf8(text).c_str());
  } else if (type == REG_DWORD && data.size() == 4) {
    DWORD value;
    std::memcpy(&value, data.data(), 4);
    std::printf("REG_DWORD %lu\n", static_cast<unsigned long>(value));
  } else {
    std::printf(type == REG_BINARY ? "REG_BINARY " : "TYPE_%lu ", static_cast<unsigned long>(type));
    for (BYTE b : data) std::printf("%02x", b);
    std::printf("\n");
  }
}

class OpenKey {
 public:
  ~OpenKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string command = argv[1];
  HKEY hive = nullptr;
  std::u16string path;
  if (!split_key(argv[2], hive, path)) return usage();
  std::u16string name = argc > 3 ? utf8_to_utf16(argv[3]) : u"";

  if (command == "set" && argc == 6) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!parse_value(argv[4], argv[5], type, data)) return usage();
    OpenKey key;
    LONG error = RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
    if (error != ERROR_SUCCESS) return fail("cannot create the key", error);
    error = RegSetValueExW(key.get(), name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    return error == ERROR_SUCCESS ? 0 : fail("cannot set the value", error);
  }
  if (command == "get" && argc == 4) {
    OpenKey key;
    LONG error = RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, key.out());
    if (error != ERROR_SUCCESS) return fail("cannot open the key", error);
    DWORD type = 0, size = 0;
    error = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size);
    std::vector<BYTE> data(size);
    if (error == ERROR_SUCCESS && size > 0)
      error = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, data.data(), &size);
    if (error != ERROR_SUCCESS) return fail("cannot read the value", error);
    data.resize(size);
    print_value(type, data);
    return 0;
  }
  if (command == "list" && argc == 3) {
    OpenKey key;
    LONG error = RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, key.out());
    if (error != ERROR_SUCCESS) return fail("cannot open the key", error);
    WCHAR sub[256];
    for (DWORD i = 0; RegEnumKeyW(key.get(), i, sub, 256) == ERROR_SUCCESS; ++i)
      std::printf("%s\\\n", utf16_to_utf8(sub).c_str());
    std::vector<WCHAR> value_name(16384);
    for (DWORD i = 0;; ++i) {
      DWORD name_size = static_cast<DWORD>(value_name.size()), type = 0, size = 0;
      if (RegEnumValueW(key.get(), i, value_name.data(), &name_size, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        break;
      std::vector<BYTE> data(size);
      name_size = static_cast<DWORD>(value_name.size());
      if (RegEnumValueW(key.get(), i, value_name.data(), &name_size, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
        break;
      std::printf("%s = ", utf16_to_utf8(value_name.data()).c_str());
      print_value(type, data);
    }
    return 0;
  }
  if (command == "delete" && (argc == 3 || argc == 4)) {
    LONG error;
    if (argc == 4) {
      OpenKey key;
      error = RegOpenKeyExW(hive, path.c_str(), 0, KEY_ALL_ACCESS, key.out());
      if (error == ERROR_SUCCESS) error = RegDeleteValueW(key.get(), name.c_str());
    } else {
      error = path.empty() ? ERROR_INVALID_PARAMETER : RegDeleteTreeW(hive, path.c_str());
    }
    return error == ERROR_SUCCESS ? 0 : fail("cannot delete", error);
  }
  return usage();
}
