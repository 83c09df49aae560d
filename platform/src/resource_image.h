// The resource image format: "ZPHRSRC1", a 32-bit entry count, a zero word, then the
// entries (type, id, language, zero: 16 bits each; offset, size: 32 bits), then data; all
// little-endian. Parsing checks every field against the image's bounds, so any byte
// string is either a valid image or rejected.
#pragma once

#include <memory>
#include <vector>

#include "platform/win32.h"

namespace zph::platform {

struct ResourceEntry {
  WORD type;
  WORD id;
  WORD language;
  const BYTE* data;
  DWORD size;
};

class ResourceImage {
 public:
  static constexpr size_t kHeaderSize = 16;
  static constexpr size_t kEntrySize = 16;
  static const BYTE kMagic[8];

  // Parses an image that lives elsewhere (a loaded module's section), or null.
  static std::unique_ptr<ResourceImage> view(const BYTE* bytes, size_t size);
  // Parses and keeps the bytes; an empty byte vector is an image without resources.
  static std::unique_ptr<ResourceImage> own(std::vector<BYTE> bytes);

  // Entries sorted by type, id, language.
  const std::vector<ResourceEntry>& entries() const { return m_entries; }

 private:
  bool parse(const BYTE* bytes, size_t size);

  std::vector<BYTE> m_owned;
  std::vector<ResourceEntry> m_entries;
};

}  // namespace zph::platform
