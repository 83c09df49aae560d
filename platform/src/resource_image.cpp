#include "resource_image.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "platform/resources.h"

namespace zph::platform {

const BYTE ResourceImage::kMagic[8] = {'Z', 'P', 'H', 'R', 'S', 'R', 'C', '1'};

namespace {

WORD read16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
DWORD read32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
         (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}
void put16(std::vector<BYTE>& out, WORD v) {
  out.push_back(static_cast<BYTE>(v));
  out.push_back(static_cast<BYTE>(v >> 8));
}
void put32(std::vector<BYTE>& out, DWORD v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<BYTE>(v >> shift));
}

auto entry_key(const ResourceEntry& e) { return std::make_tuple(e.type, e.id, e.language); }

}  // namespace

std::unique_ptr<ResourceImage> ResourceImage::view(const BYTE* bytes, size_t size) {
  auto image = std::make_unique<ResourceImage>();
  if (!image->parse(bytes, size)) return nullptr;
  return image;
}

std::unique_ptr<ResourceImage> ResourceImage::own(std::vector<BYTE> bytes) {
  auto image = std::make_unique<ResourceImage>();
  image->m_owned = std::move(bytes);
  if (image->m_owned.empty()) return image;
  if (!image->parse(image->m_owned.data(), image->m_owned.size())) return nullptr;
  return image;
}

bool ResourceImage::parse(const BYTE* bytes, size_t size) {
  if (bytes == nullptr || size < kHeaderSize) return false;
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return false;
  const size_t count = read32(bytes + 8);
  if (read32(bytes + 12) != 0) return false;
  if (count > (size - kHeaderSize) / kEntrySize) return false;
  const size_t dataStart = kHeaderSize + count * kEntrySize;

  std::vector<ResourceEntry> entries;
  entries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const BYTE* e = bytes + kHeaderSize + i * kEntrySize;
    const WORD type = read16(e), id = read16(e + 2), language = read16(e + 4);
    const size_t offset = read32(e + 8), length = read32(e + 12);
    if (type == 0 || id == 0 || read16(e + 6) != 0) return false;
    if (offset < dataStart || offset > size || length > size - offset) return false;
    entries.push_back({type, id, language, bytes + offset, static_cast<DWORD>(length)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const ResourceEntry& a, const ResourceEntry& b) { return entry_key(a) < entry_key(b); });
  for (size_t i = 1; i < entries.size(); ++i)
    if (entry_key(entries[i - 1]) == entry_key(entries[i])) return false;
  m_entries = std::move(entries);
  return true;
}

bool build_resource_image(const std::vector<ResourceItem>& items, std::vector<BYTE>* image,
                          std::string* error) {
  std::vector<const ResourceItem*> sorted;
  for (const ResourceItem& item : items) {
    if (item.type == 0 || item.id == 0) {
      if (error) *error = "resource type and id must not be 0";
      return false;
    }
    if (item.data.size() > 0xFFFFFFFFu) {
      if (error) *error = "resource too large";
      return false;
    }
    sorted.push_back(&item);
  }
  auto key = [](const ResourceItem* i) { return std::make_tuple(i->type, i->id, i->language); };
  std::sort(sorted.begin(), sorted.end(), [&](auto* a, auto* b) { return key(a) < key(b); });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (key(sorted[i - 1]) == key(sorted[i])) {
      if (error) *error = "duplicate resource " + std::to_string(sorted[i]->type) + "/" +
                          std::to_string(sorted[i]->id) + " language " +
                          std::to_string(sorted[i]->language);
      return false;
    }
  }

  std::vector<BYTE> out(ResourceImage::kMagic, ResourceImage::kMagic + 8);
  put32(out, static_cast<DWORD>(sorted.size()));
  put32(out, 0);
  size_t offset = ResourceImage::kHeaderSize + sorted.size() * ResourceImage::kEntrySize;
  for (const ResourceItem* item : sorted) {
    if (offset + item->data.size() > 0xFFFFFFFFu) {
      if (error) *error = "resource image too large";
      return false;
    }
    put16(out, item->type);
    put16(out, item->id);
    put16(out, item->language);
    put16(out, 0);
    put32(out, static_cast<DWORD>(offset));
    put32(out, static_cast<DWORD>(item->data.size()));
    offset += item->data.size();
  }
  for (const ResourceItem* item : sorted) out.insert(out.end(), item->data.begin(), item->data.end());
  *image = std::move(out);
  return true;
}

std::vector<BYTE> build_string_block(const std::array<std::u16string, 16>& strings) {
  std::vector<BYTE> out;
  for (const std::u16string& s : strings) {
    const size_t n = std::min<size_t>(s.size(), 0xFFFF);
    put16(out, static_cast<WORD>(n));
    for (size_t i = 0; i < n; ++i) put16(out, s[i]);
  }
  return out;
}

}  // namespace zph::platform
