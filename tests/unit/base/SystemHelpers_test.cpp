#include "base/SystemHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "framework/QL_string.h"
#include "platform/clock.h"

namespace {

using namespace vyr::zph::base;

TEST(SystemHelpers, Base64EncodedLength) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0}, {1, 4}, {3, 4}, {54, 72}, {55, 78}, {56, 78}, {57, 78}, {58, 82}, {114, 156},
  };
  for (auto [n, expected] : cases) EXPECT_EQ(base64EncodedLength(n), expected) << n;
  EXPECT_EQ(base64EncodedLength(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(base64EncodedLength(UINT64_MAX / 4 * 3), UINT64_MAX);  // only the CR LF allowance overflows
}

TEST(SystemHelpers, Base64DecodedLength) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0}, {1, 0}, {2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {8, 6},
      {UINT64_MAX, UINT64_MAX / 4 * 3 + 3},
  };
  for (auto [n, expected] : cases) EXPECT_EQ(base64DecodedLength(n), expected) << n;
}

TEST(SystemHelpers, DecodedLengthHoldsWhatTheEncoderWrites) {
  uint8_t bytes[64] = {};
  for (unsigned n = 0; n < sizeof(bytes); ++n) {
    QL_string text(bytes, n, 0);
    EXPECT_GE(base64DecodedLength(static_cast<uint64_t>(text.length())), n);
    EXPECT_GE(base64EncodedLength(n), static_cast<uint64_t>(text.length()));
  }
}

TEST(SystemHelpers, Crc32) {
  const uint8_t* check = reinterpret_cast<const uint8_t*>("123456789");
  EXPECT_EQ(crc32(0, check, 9), 0xCBF43926u);
  EXPECT_EQ(crc32(0, nullptr, 5), 0u);
  EXPECT_EQ(crc32(0x12345678u, nullptr, 5), 0u);
  EXPECT_EQ(crc32(0, check, 0), 0u);
  EXPECT_EQ(crc32(crc32(0, check, 4), check + 4, 5), 0xCBF43926u);
  const uint8_t* fox = reinterpret_cast<const uint8_t*>("The quick brown fox jumps over the lazy dog");
  EXPECT_EQ(crc32(0, fox, 43), 0x414FA339u);
}

class FixedClock : public zph::platform::Clock {
 public:
  explicit FixedClock(int64_t ms) : m_ms(ms) {}
  uint64_t monotonic_ms() override { return 0; }
  int64_t unix_time_ms() override { return m_ms; }

 private:
  int64_t m_ms;
};

TEST(SystemHelpers, CurrentTimeMillisReadsThePlatformClock) {
  zph::platform::set_clock(std::make_shared<FixedClock>(1000));
  EXPECT_EQ(currentTimeMillis(), 1000);
  zph::platform::set_clock(std::make_shared<FixedClock>(1700000000123));
  EXPECT_EQ(currentTimeMillis(), 1700000000123);
  zph::platform::set_clock(nullptr);
  EXPECT_GT(currentTimeMillis(), 1700000000000);  // the real clock is well past 2023
}

}  // namespace
