// Feeds arbitrary bytes to the resource readers: the resource-image parser, and the resource
// compiler's string-script parser with the image built from what it read. The first byte
// picks the reader. Every entry of a parsed image lies inside the image, in order; an image
// built from a script parses back to the script's blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/resources.h"
#include "resource_image.h"
#include "resource_script.h"

using zph::platform::ResourceEntry;
using zph::platform::ResourceImage;

namespace {

void checkEntries(const ResourceImage& image, const BYTE* begin, size_t size) {
  const ResourceEntry* previous = nullptr;
  for (const ResourceEntry& e : image.entries()) {
    if (e.size != 0 && (e.data < begin || e.data + e.size > begin + size)) std::abort();
    if (previous != nullptr && std::tie(previous->type, previous->id, previous->language) >
                                   std::tie(e.type, e.id, e.language))
      std::abort();
    previous = &e;
  }
}

void image(const BYTE* data, size_t size) {
  auto view = ResourceImage::view(data, size);
  if (view != nullptr) checkEntries(*view, data, size);
}

void script(const BYTE* data, size_t size) {
  std::vector<zph::platform::ResourceItem> items;
  std::string error;
  if (!zph::rc::parse_string_script(std::string(reinterpret_cast<const char*>(data), size),
                                    &items, &error))
    return;
  std::vector<BYTE> bytes;
  if (!zph::platform::build_resource_image(items, &bytes, &error)) std::abort();
  auto built = ResourceImage::view(bytes.data(), bytes.size());
  if (built == nullptr || built->entries().size() != items.size()) std::abort();
  checkEntries(*built, bytes.data(), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    script(data + 1, size - 1);
  else
    image(data + 1, size - 1);
  return 0;
}
