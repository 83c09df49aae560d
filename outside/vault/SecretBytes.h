// Bytes that may hold key material: every buffer they ever occupied is wiped before it is
// freed, also the ones left behind when the vector grows.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/wiping_allocator.h"

namespace zph::vault {

using ::zph::platform::WipingAllocator;

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

}  // namespace zph::vault
