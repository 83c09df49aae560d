#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/oleauto.h"

namespace {

struct BstrFree {
  void operator()(OLECHAR* text) const { SysFreeString(text); }
};
using OwnedBstr = std::unique_ptr<OLECHAR, BstrFree>;

struct AllocCase {
  const char* name;
  std::function<BSTR()> make;
  std::string bytes;  // the expected content, byte for byte
};

std::string wide_bytes(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

TEST(Bstr, AllocationsKeepLengthPrefixContentAndTerminator) {
  const AllocCase cases[] = {
      {"text", [] { return SysAllocString(u"abc"); }, wide_bytes(u"abc")},
      {"empty text", [] { return SysAllocString(u""); }, ""},
      {"units with embedded zeros", [] { return SysAllocStringLen(u"a\0b\0", 4); },
       wide_bytes(std::u16string(u"a\0b\0", 4))},
      {"units cut short", [] { return SysAllocStringLen(u"abcdef", 2); }, wide_bytes(u"ab")},
      {"units from null", [] { return SysAllocStringLen(nullptr, 3); }, std::string(6, '\0')},
      {"no units", [] { return SysAllocStringLen(u"abc", 0); }, ""},
      {"even bytes", [] { return SysAllocStringByteLen("\x01\x02\x03\x04", 4); },
       "\x01\x02\x03\x04"},
      {"odd bytes", [] { return SysAllocStringByteLen("\x7f\x80\xff", 3); }, "\x7f\x80\xff"},
      {"one byte", [] { return SysAllocStringByteLen("z", 1); }, "z"},
      {"bytes with zeros", [] { return SysAllocStringByteLen("a\0\0b\0", 5); },
       std::string("a\0\0b\0", 5)},
      {"bytes from null", [] { return SysAllocStringByteLen(nullptr, 5); }, std::string(5, '\0')},
      {"no bytes", [] { return SysAllocStringByteLen("", 0); }, ""},
  };
  for (const AllocCase& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedBstr text(c.make());
    ASSERT_NE(text, nullptr);
    const auto* data = reinterpret_cast<const unsigned char*>(text.get());

    uint32_t prefix = 0;
    std::memcpy(&prefix, data - sizeof(prefix), sizeof(prefix));
    EXPECT_EQ(prefix, c.bytes.size());
    EXPECT_EQ(SysStringByteLen(text.get()), c.bytes.size());
    EXPECT_EQ(SysStringLen(text.get()), c.bytes.size() / 2);
    EXPECT_EQ(std::memcmp(data, c.bytes.data(), c.bytes.size()), 0);

    // A 16-bit zero right after the bytes, and a whole zero unit after the last full unit.
    EXPECT_EQ(data[c.bytes.size()], 0);
    EXPECT_EQ(data[c.bytes.size() + 1], 0);
    EXPECT_EQ(text.get()[(c.bytes.size() + 1) / 2], 0);
  }
}

TEST(Bstr, NullCases) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
}

TEST(Bstr, RefusesALengthWhoseBytesDoNotFitThePrefix) {
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(Bstr, CopiesAreIndependentOfTheirSource) {
  std::u16string source = u"secret";
  OwnedBstr text(SysAllocString(source.c_str()));
  ASSERT_NE(text, nullptr);
  source[0] = u'X';
  EXPECT_EQ(std::u16string(text.get(), SysStringLen(text.get())), u"secret");
}

// What the free hook saw of each block given back to the heap.
struct FreedBlock {
  const void* block;
  std::string bytes;
};
std::vector<FreedBlock> g_freed;

void remember_freed(const void* block, size_t bytes) {
  g_freed.push_back({block, std::string(static_cast<const char*>(block), bytes)});
}

class BstrFreeHook : public ::testing::Test {
 protected:
  void SetUp() override {
    g_freed.clear();
    zph::platform::set_bstr_free_hook(remember_freed);
  }
  void TearDown() override { zph::platform::set_bstr_free_hook(nullptr); }
};

// BSTRs carry key material: every byte of the block, the length prefix and the padding
// included, is zero before the memory goes back to the heap.
TEST_F(BstrFreeHook, SeesEachWholeBlockWipedBeforeItIsFreed) {
  struct FreeCase {
    const char* name;
    std::function<BSTR()> make;
    size_t blockBytes;  // prefix, bytes padded to even, terminator
  };
  const FreeCase cases[] = {
      {"text", [] { return SysAllocString(u"key!"); }, 4 + 8 + 2},
      {"odd bytes", [] { return SysAllocStringByteLen("\x01\x02\x03", 3); }, 4 + 4 + 2},
      {"empty text", [] { return SysAllocString(u""); }, 4 + 0 + 2},
  };
  for (const FreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_freed.clear();
    BSTR text = c.make();
    ASSERT_NE(text, nullptr);
    const void* block = reinterpret_cast<const char*>(text) - sizeof(uint32_t);
    SysFreeString(text);
    ASSERT_EQ(g_freed.size(), 1u);
    EXPECT_EQ(g_freed[0].block, block);
    EXPECT_EQ(g_freed[0].bytes, std::string(c.blockBytes, '\0'));
  }
  SysFreeString(nullptr);
  EXPECT_EQ(g_freed.size(), 1u);  // nothing was freed for a null text
}

}  // namespace
