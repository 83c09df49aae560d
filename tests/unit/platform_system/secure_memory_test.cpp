#include "platform/secure_memory.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using zph::platform::secure_alloc;
using zph::platform::secure_free;

// What the free hook saw last: whether the block still held the owner's bytes.
size_t g_seen_bytes = 0;
bool g_seen_marked = false;
void note_freed(const void* block, size_t bytes) {
  g_seen_bytes = bytes;
  g_seen_marked = bytes > 0 && static_cast<const unsigned char*>(block)[0] == 0xC3;
}

TEST(SecureMemory, BlocksAreZeroedAlignedAndApart) {
  const size_t sizes[] = {1, 15, 16, 17, 100, 4096, 40000, 65536, 65537, 1u << 20};
  std::vector<std::pair<unsigned char*, size_t>> blocks;
  for (int round = 0; round < 3; ++round) {
    for (size_t size : sizes) {
      auto* block = static_cast<unsigned char*>(secure_alloc(size));
      ASSERT_NE(block, nullptr) << size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << size;
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << size << " at " << i;
      for (const auto& [other, other_size] : blocks)
        ASSERT_TRUE(block + size <= other || other + other_size <= block) << size;
      std::memset(block, 0xC3, size);
      blocks.emplace_back(block, size);
    }
    // Half go back, so later rounds are served from given-back slots too.
    for (size_t i = 0; i < blocks.size(); i += 2) secure_free(blocks[i].first, blocks[i].second);
    std::vector<std::pair<unsigned char*, size_t>> kept;
    for (size_t i = 1; i < blocks.size(); i += 2) kept.push_back(blocks[i]);
    blocks = kept;
  }
  for (const auto& [block, size] : blocks) secure_free(block, size);
}

TEST(SecureMemory, AGivenBackBlockIsWipedAfterItsOwnerIsHeard) {
  zph::platform::set_secure_free_hook(note_freed);
  for (size_t size : {24, 3000}) {
    auto* block = static_cast<unsigned char*>(secure_alloc(size));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xC3, size);  // an owner that did not wipe
    secure_free(block, size);
    EXPECT_TRUE(g_seen_marked) << size;
    EXPECT_GE(g_seen_bytes, size);
    // The slot stays mapped in the pool; what the owner left must be gone.
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << size << " at " << i;
    ASAN_POISON_MEMORY_REGION(block, size);
  }
  zph::platform::set_secure_free_hook(nullptr);
}

}  // namespace
