#include "TextBytes.h"

#include "LinkWire.h"
#include "platform/codepage.h"

namespace zph::server {

std::optional<std::string> utf8_to_utf16le(const std::string& utf8) {
  if (utf8.empty()) return std::string();
  const int length = static_cast<int>(utf8.size());
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
  if (units <= 0) return std::nullopt;
  std::u16string wide(static_cast<size_t>(units), u'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(), units) !=
      units)
    return std::nullopt;
  return utf16le_bytes(wide);
}

std::string utf16le_to_utf8(const std::string& utf16le) {
  return zph::platform::utf16_to_utf8(from_utf16le_bytes(utf16le));
}

bool split_logon_utf16le(const std::string& logon, std::string& domain, std::string& account) {
  for (size_t i = 0; i + 1 < logon.size(); i += 2) {
    if (logon[i] == '\\' && logon[i + 1] == '\0') {
      domain = logon.substr(0, i);
      account = logon.substr(i + 2);
      return true;
    }
  }
  return false;
}

}  // namespace zph::server
