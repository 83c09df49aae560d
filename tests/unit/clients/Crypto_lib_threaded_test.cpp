#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CryptoTestRoot.h"
#include "clients/Crypto_lib.h"

namespace {

using CryptoLibThreadedTest = zph::test::CryptoTestRoot;

// The sync thread decrypts while the controller thread may be the first user: the first
// uses race for the load and every one of them must see a loaded module.
TEST_F(CryptoLibThreadedTest, ConcurrentFirstUsesLoadOnce) {
  installModule();
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      uint8_t key[32] = {};
      uint8_t iv[16] = {};
      std::vector<uint8_t> data(48, static_cast<uint8_t>(t));
      std::vector<uint8_t> plain = data;
      bool ok = Crypto_lib::lib_encrypt_buffer(key, 32, iv, 16, data.data(), data.size()) &&
                Crypto_lib::lib_decrypt_buffer(key, 32, iv, 16, data.data(), data.size()) &&
                data == plain;
      if (ok) ++succeeded;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), kThreads);
}

}  // namespace
