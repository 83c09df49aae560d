// The policy document the core service hands out: the file policies.xml in the host's
// folder under the root ($ZPH_ROOT/host), read afresh on every request so that a test or
// the demo can change it; a built-in document when there is no such file.
#pragma once

#include <optional>
#include <string>

namespace zph::host {

class PolicySource {
 public:
  // The file's path under the current root.
  static std::string file_path();
  // The document as text: UTF-16LE after a FF FE mark, UTF-8 otherwise. Nullopt when the
  // file exists but cannot be read.
  std::optional<std::u16string> document() const;
  static const char16_t* built_in_document();
};

}  // namespace zph::host
