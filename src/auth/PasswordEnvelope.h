// The binary password envelope: a fixed header of little-endian 32-bit fields and padded
// salt and IV, the cipher at 284 and three zero bytes after it (cipher length + 287 in all).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vyr::zph::auth::envelope {

constexpr size_t kVersion = 0;
constexpr size_t kSalt = 4;
constexpr size_t kSaltLength = 132;
constexpr size_t kIterations = 136;
constexpr size_t kKeyLength = 140;
constexpr size_t kAlgorithm = 144;
constexpr size_t kIv = 148;
constexpr size_t kIvLength = 276;
constexpr size_t kCipherLength = 280;
constexpr size_t kCipher = 284;

constexpr size_t kSaltField = 128;  // bytes reserved for the salt, and so its largest length
constexpr size_t kIvField = 128;
constexpr size_t kTrailer = 3;
constexpr size_t kOverhead = kCipher + kTrailer;  // 287
constexpr uint32_t kEnvelopeVersion = 1;

inline uint32_t get32(const uint8_t* envelope, size_t offset) {
  const uint8_t* p = envelope + offset;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void put32(uint8_t* envelope, size_t offset, uint32_t value) {
  uint8_t* p = envelope + offset;
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

// The whole size an envelope with this cipher length must have, without wrapping.
constexpr uint64_t sizeFor(uint32_t cipherLength) {
  return static_cast<uint64_t>(cipherLength) + kOverhead;
}

}  // namespace vyr::zph::auth::envelope
