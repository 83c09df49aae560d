#include "authprovider/CredentialSettings.h"

#include <openssl/crypto.h>

#include <vector>

#include "framework/QL_trace.h"
#include "platform/registry.h"

namespace vyr::zph::authprovider {

bool readCredentialSetting(const WCHAR* valueName, QL_string& out) {
  QL_trace(u"vyr::zph::authprovider::readCredentialSetting", 0);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCredentialSettingsKey, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0;
  DWORD size = 0;
  bool found = false;
  if (RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_SZ) {
    // One unit more than stored, so the text is terminated even when the value is not.
    std::vector<WCHAR> text(size / sizeof(WCHAR) + 1, 0);
    DWORD read = size;
    if (RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()),
                         &read) == ERROR_SUCCESS &&
        type == REG_SZ) {
      text.back() = 0;
      out = text.data();
      found = true;
    }
    OPENSSL_cleanse(text.data(), text.size() * sizeof(WCHAR));
  }
  RegCloseKey(key);
  return found;
}

}  // namespace vyr::zph::authprovider
