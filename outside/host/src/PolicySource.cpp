#include "PolicySource.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/codepage.h"
#include "platform/settings.h"

namespace zph::host {

namespace {

constexpr char16_t kBuiltIn[] =
    u"\uFEFF<?xml version=\"1.0\"?>\r\n"
    u"  <policies>\r\n"
    u"    <enable_auth_on_file_access>true</enable_auth_on_file_access>\r\n"
    u"  </policies>\r\n";

}  // namespace

std::string PolicySource::file_path() { return platform::root() + "/host/policies.xml"; }

const char16_t* PolicySource::built_in_document() { return kBuiltIn; }

std::optional<std::u16string> PolicySource::document() const {
  const std::string path = file_path();
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::u16string(kBuiltIn);
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string text((bytes.size() - 2) / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                      (static_cast<unsigned char>(bytes[3 + 2 * i]) << 8));
    return text;
  }
  return platform::utf8_to_utf16(bytes);
}

}  // namespace zph::host
