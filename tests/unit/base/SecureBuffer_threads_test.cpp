// Buffers made, grown and released on many threads at once: their storage comes from one
// shared pool, which must hand no slot to two owners.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/SecureBuffer.h"

namespace {

using vyr::zph::base::SecureBuffer;

TEST(SecureBufferThreads, BuffersOnManyThreadsKeepTheirOwnBytes) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> damaged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &damaged] {
      const uint8_t mark = static_cast<uint8_t>(t + 1);
      std::vector<SecureBuffer> held;
      for (int round = 0; round < kRounds; ++round) {
        // Sizes from one slot to past a chunk, so every slot size and own pages are in play.
        const size_t size = 1 + (static_cast<size_t>(round) * 977 + t * 131) % 70000;
        std::vector<uint8_t> bytes(size, mark);
        SecureBuffer b(bytes.data(), size);
        b.append(bytes.data(), size / 2 + 1);
        held.push_back(b);
        if (held.size() > 16) held.erase(held.begin());
        for (const SecureBuffer& h : held) {
          for (size_t i = 0; i < h.size(); i += 61) {
            if (h.at(i) != mark) {
              ++damaged;
              break;
            }
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(damaged.load(), 0);
}

}  // namespace
