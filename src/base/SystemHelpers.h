// Small helpers the subsystems share: Base64 length calculators, the system clock in
// milliseconds and CRC-32.
#pragma once

#include <cstdint>

namespace vyr::zph::base {

// The most bytes that n Base64 characters can give: floor((n + 2) / 4) * 3.
uint64_t base64DecodedLength(uint64_t n);
// The Base64 text length of n bytes with a CR LF allowance per 76-character line:
// m + 2 * floor((m + 2) / 76) with m = 4 * ceil(n / 3). Saturates at UINT64_MAX rather
// than wrap, so a size taken from it can never come out too small.
uint64_t base64EncodedLength(uint64_t n);

// Milliseconds since 1970-01-01 00:00 UTC, on the platform clock (which tests replace).
int64_t currentTimeMillis();

// The standard CRC-32 (reflected polynomial 0xEDB88320, inverted on entry and exit), to be
// chained: pass the previous result as crc, 0 for a new checksum. Null data answers 0.
uint32_t crc32(uint32_t crc, const uint8_t* data, unsigned length);

}  // namespace vyr::zph::base
