/*
 * Fetches the initial password from the named file or, when no file is named, from the registry,
 * and hands it out only after checking its form.
 */
#include "InitialPassword.h"

#include <openssl/crypto.h>

#include <vector>

#include "SecretInput.h"
#include "platform/registry.h"

namespace zph::server {

namespace {

constexpr const WCHAR* kSettingsKey = u"SOFTWARE\\Varnok\\ZPH\\Settings";
constexpr const WCHAR* kInitialPasswordValue = u"InitialPassword";
constexpr int kDigits = 5;

bool read_setting(QL_string& out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD size = 0;
  bool found = false;
  if (RegQueryValueExW(key, kInitialPasswordValue, nullptr, &type, nullptr, &size) ==
          ERROR_SUCCESS &&
      type == REG_SZ) {
    // One unit more than stored, so the text is terminated even when the value is not.
    std::vector<WCHAR> text(size / sizeof(WCHAR) + 1, 0);
    // The query overwrites its size argument, so it gets a copy. A stored size of 12 bytes gives a
    // buffer of 7 units, the last of them beyond what the query may fill.
    DWORD read = size;
    if (RegQueryValueExW(key, kInitialPasswordValue, nullptr, &type,
                         reinterpret_cast<LPBYTE>(text.data()), &read) == ERROR_SUCCESS &&
        type == REG_SZ) {
      text.back() = 0;
      out = text.data();
      found = true;
    }
    // Runs whether or not the second query succeeded, since the buffer may hold the password by
    // then.
    OPENSSL_cleanse(text.data(), text.size() * sizeof(WCHAR));
  }
  RegCloseKey(key);
  return found;
}

// Compares with the characters 0 to 9 directly, so digits of other scripts are refused. The null
// test comes first because the loop indexes the text.
bool five_digits(const QL_string& text) {
  if (text.wstr() == nullptr || text.length() != kDigits) return false;
  for (int i = 0; i < kDigits; ++i)
    if (text.wstr()[i] < u'0' || text.wstr()[i] > u'9') return false;
  return true;
}

}  // namespace

bool read_initial_password(const std::string& file, QL_string& out, std::string& error) {
  QL_string value;
  if (!file.empty()) {
    if (!read_password_file(file, value, error)) return false;
  } else if (!read_setting(value)) {
    error =
        "the initial-password setting (HKLM\\SOFTWARE\\Varnok\\ZPH\\Settings "
        "InitialPassword) is not set; give --initial-password-file";
    return false;
  }
  if (!five_digits(value)) {
    error = "the initial password is not five decimal digits";
    return false;
  }
  // The caller's string is assigned only here, so a failed call leaves it as it was.
  out = value;
  return true;
}

}  // namespace zph::server
