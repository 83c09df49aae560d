#include "framework/QL_trace_switch.h"

#include <memory>
#include <string>

#include "platform/registry.h"

namespace {

constexpr const WCHAR* kLoggingKey = u"\\Software\\Varnok\\Brenmoor Guard\\Logging";
constexpr const WCHAR* kSwitchValue = u"EnableUserModeTrace";
constexpr DWORD kMaxKeyName = 256;

bool profile_switches_on(const WCHAR* profile) {
  const std::u16string path = std::u16string(profile) + kLoggingKey;
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS)
    return false;
  const std::unique_ptr<HKEY__, decltype(&RegCloseKey)> key(opened, &RegCloseKey);
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (RegQueryValueExW(key.get(), kSwitchValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(DWORD))
    return false;
  DWORD value = 0;
  size = sizeof value;
  if (RegQueryValueExW(key.get(), kSwitchValue, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                       &size) != ERROR_SUCCESS)
    return false;
  return type == REG_DWORD && size == sizeof(DWORD) && value == 1;
}

}  // namespace

bool QL_trace_switch::read() {
  WCHAR profile[kMaxKeyName + 1];
  for (DWORD index = 0;; ++index) {
    const LONG result = RegEnumKeyW(HKEY_USERS, index, profile, kMaxKeyName + 1);
    if (result == ERROR_MORE_DATA) continue;  // a name no profile has; the others still count
    if (result != ERROR_SUCCESS) return false;
    if (profile_switches_on(profile)) return true;
  }
}
