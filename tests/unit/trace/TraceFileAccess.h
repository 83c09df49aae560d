// The trace switch and the trace file as the sink sees them, for tests of any area that
// check what reached the trace file.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace zph::test {

// EnableUserModeTrace = 1 in the system profile's hive; false when it cannot be stored.
inline bool enableSystemProfileTracing() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_USERS, u"S-1-5-18\\Software\\Varnok\\Brenmoor Guard\\Logging", 0,
                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  const DWORD on = 1;
  const bool stored = RegSetValueExW(key, u"EnableUserModeTrace", 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&on), 4) == ERROR_SUCCESS;
  RegCloseKey(key);
  return stored;
}

inline std::string traceFileLinuxPath() {
  WCHAR folder[512];
  const DWORD length = GetTempPathW(512, folder);
  return zph::platform::map_path(std::u16string(folder, length) + u"TraceFile.ql");
}

// The whole trace file ("" when there is none).
inline std::string readTraceFile() {
  std::ifstream in(traceFileLinuxPath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// UTF-16LE bytes of a text, as the trace file holds it.
inline std::string utf16leBytes(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

}  // namespace zph::test
