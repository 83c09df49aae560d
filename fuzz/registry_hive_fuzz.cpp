// Feeds arbitrary bytes to the registry hive parser, the reader of every hive file. A tree
// that parses must write out to a text that parses to the same tree and writes out the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "registry_hive.h"

using zph::platform::detail::parse_hive;
using zph::platform::detail::RegKey;
using zph::platform::detail::serialise_hive;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RegKey root;
  if (!parse_hive(std::string(reinterpret_cast<const char*>(data), size), root)) return 0;
  const std::string text = serialise_hive(root);
  RegKey again;
  if (!parse_hive(text, again)) std::abort();
  if (serialise_hive(again) != text) std::abort();
  return 0;
}
