// Lookups from several threads share the one library cache.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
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

  // Each wrong answer with its id, so that a failure says which lookup went wrong and how.
  std::mutex lock;
  std::vector<std::string> wrong;
  const auto check = [&lock, &wrong](unsigned id, const std::string& expected) {
    const std::string answer = load(id);
    if (answer == expected) return;
    std::lock_guard<std::mutex> guard(lock);
    wrong.push_back(std::to_string(id) + " gave " + answer + ", not " + expected);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&check, t] {
      for (int i = 0; i < 50; ++i) {
        check(100 + static_cast<unsigned>((t + i) % 16), "vyr");
        check(20000, "oem");
        check(1, "module");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);

  // Every library was loaded once: after removing the files the cached copies still answer.
  for (const WCHAR* file : {u"VyrResource.dll", u"oem.dll"})
    ASSERT_TRUE(DeleteFileW(in_folder(file).c_str())) << "error " << GetLastError();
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
