#include "FreedMemoryWatch.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kMaxPattern = 64;
unsigned char g_pattern[kMaxPattern];
size_t g_pattern_length = 0;
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_freed{0};
std::atomic<size_t> g_holding{0};

bool holds_pattern(const unsigned char* block, size_t size) {
  if (size < g_pattern_length) return false;
  for (size_t i = 0; i + g_pattern_length <= size; ++i)
    if (std::memcmp(block + i, g_pattern, g_pattern_length) == 0) return true;
  return false;
}

void* allocate(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  if (g_watching.load()) {
    g_freed.fetch_add(1);
    if (holds_pattern(static_cast<const unsigned char*>(p), malloc_usable_size(p)))
      g_holding.fetch_add(1);
  }
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace zph::test {

FreedMemoryWatch::FreedMemoryWatch(const void* pattern, size_t length) {
  if (length > kMaxPattern) length = kMaxPattern;
  std::memcpy(g_pattern, pattern, length);
  g_pattern_length = length;
  g_freed.store(0);
  g_holding.store(0);
  g_watching.store(true);
}

FreedMemoryWatch::~FreedMemoryWatch() { g_watching.store(false); }

void freeUnwipedCopy(const void* pattern, size_t length) {
  char* block = new char[length + 16];
  std::memcpy(block, pattern, length);
  escape(block);
  delete[] block;
}

size_t FreedMemoryWatch::blocksFreed() const { return g_freed.load(); }
size_t FreedMemoryWatch::blocksHoldingPattern() const { return g_holding.load(); }

}  // namespace zph::test
