// Lookups from several threads share the one library cache.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ResourceFolder.h"

namespace {

class LibraryCacheThreads : public ResourceFolder {};

TEST_F(LibraryCacheThreads, ConcurrentLookupsLoadEachLibraryOnce) {
  for (unsigned id = 100; id < 116; ++id) put(u"VyrResource.dll", 0x0409, id, u"vyr");
  put(u"oem.dll", 0x0409, 20000, u"oem");
  put(u"zphauth.dll", 0x0409, 1, u"module");
  use_module();

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 50; ++i) {
        if (load(100 + static_cast<unsigned>((t + i) % 16)) != "vyr") ++wrong;
        if (load(20000) != "oem") ++wrong;
        if (load(1) != "module") ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);

  // Every library was loaded once: after removing the files the cached copies still answer.
  for (const WCHAR* file : {u"VyrResource.dll", u"oem.dll"})
    ASSERT_TRUE(DeleteFileW(in_folder(file).c_str()));
  EXPECT_EQ(load(100), "vyr");
  EXPECT_EQ(load(20000), "oem");
}

TEST_F(LibraryCacheThreads, RacingLoadsAgreeOnOneHandle) {
  write_items(u"a.dll", {});
  QL_library_cache cache;
  std::vector<HMODULE> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] { seen[t] = cache.load(QL_path(in_folder(u"a.dll").c_str())); });
  for (std::thread& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  for (HMODULE module : seen) EXPECT_EQ(module, seen[0]);
}

}  // namespace
