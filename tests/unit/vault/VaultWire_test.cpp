// The stand-in's own wire reader and writer: the edges where a reader goes wrong.
#include "VaultWire.h"

#include <gtest/gtest.h>

#include "VaultTestSupport.h"

namespace zph::vault::test {
namespace {

TEST(VaultWireTest, WritesVarintsLowGroupFirst) {
  WireWriter w;
  w.field_varint(0, 0xC000022B);
  w.field_varint(16, 1);
  w.field_bytes(21, std::string("ab"));
  EXPECT_EQ(
      Bytes(w.bytes().begin(), w.bytes().end()),
      (Bytes{0x00, 0xAB, 0x84, 0x80, 0x80, 0x0C, 0x80, 0x01, 0x01, 0xAA, 0x01, 0x02, 'a', 'b'}));
}

struct FindCase {
  const char* name;
  Bytes body;
  WireResult result;
  uint32_t value;
};

TEST(VaultWireTest, FindsTheFirstFieldAndRejectsMalformedBodies) {
  const FindCase cases[] = {
      {"first of two", {0x60, 0x01, 0x60, 0x02}, WireResult::kFound, 1},
      {"after skipped fields", {0x08, 0x0A, 0x22, 0x01, 'x', 0x60, 0x05}, WireResult::kFound, 5},
      {"ten-byte varint keeps 32 bits",
       {0x60, 0xAB, 0x84, 0x80, 0x80, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       WireResult::kFound,
       0xC000022B},
      {"absent", {0x08, 0x0A}, WireResult::kMissing, 0},
      {"eleven-byte varint",
       {0x60, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       WireResult::kMalformed,
       0},
      {"varint past the end", {0x60, 0x80}, WireResult::kMalformed, 0},
      {"wire type 1 before it",
       {0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0x60, 0x01},
       WireResult::kMalformed,
       0},
      {"asked as varint, is bytes", {0x62, 0x00}, WireResult::kMalformed, 0},
      {"length above 0x20000000",
       {0x22, 0x81, 0x80, 0x80, 0x80, 0x02, 0x60, 0x01},
       WireResult::kMalformed,
       0},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t value = 0;
    EXPECT_EQ(WireReader(c.body.data(), c.body.size()).find_varint(12, &value), c.result);
    EXPECT_EQ(value, c.value);
  }
}

TEST(VaultWireTest, TextsUseOneToThreeByteFormsPerUtf16Unit) {
  std::u16string text = {u'A', 0x00E9, 0x0800, 0xD83D, 0xDE00};
  std::string wire = encode_text(text);
  EXPECT_EQ(Bytes(wire.begin(), wire.end()),
            (Bytes{'A', 0xC3, 0xA9, 0xE0, 0xA0, 0x80, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}));
  EXPECT_EQ(decode_text(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()), text);
  for (Bytes bad : {Bytes{0xF0, 0x9F, 0x98, 0x80}, Bytes{0xC3}, Bytes{0xE0, 0xA0},
                    Bytes{0xC1, 0x81}, Bytes{0x80}, Bytes{0xC3, 0x29}}) {
    EXPECT_FALSE(decode_text(bad.data(), bad.size()).has_value());
  }
}

}  // namespace
}  // namespace zph::vault::test
