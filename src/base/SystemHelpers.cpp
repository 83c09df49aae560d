/*
 * Stateless arithmetic for Base64 sizes and CRC-32, plus a reading of the platform clock; the
 * checksum uses a table built at compile time.
 */
#include "base/SystemHelpers.h"

#include <array>

#include "platform/clock.h"

namespace vyr::zph::base {

namespace {

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    // Eight shifts, one per bit, let crc32 take a whole byte per look-up.
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    table[i] = value;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

}  // namespace

uint64_t base64DecodedLength(uint64_t n) {
  // floor((n + 2) / 4) written so that n + 2 cannot wrap.
  return (n / 4 + (n % 4 + 2) / 4) * 3;
}

uint64_t base64EncodedLength(uint64_t n) {
  if (n == 0) return 0;
  // 128 bits hold the growth by a third for any n. For n = 57, m = 76 and the total is 78.
  unsigned __int128 m = (static_cast<unsigned __int128>(n) + 2) / 3 * 4;
  unsigned __int128 total = m + 2 * ((m + 2) / 76);
  return total > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(total);
}

int64_t currentTimeMillis() { return ::zph::platform::clock().unix_time_ms(); }

uint32_t crc32(uint32_t crc, const uint8_t* data, unsigned length) {
  if (data == nullptr) return 0;
  crc = ~crc;
  // The inversion on entry undoes the one on exit, which makes chaining work.
  for (unsigned i = 0; i < length; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace vyr::zph::base
