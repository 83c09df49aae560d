#include "FreedMemoryWatch.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/oleauto.h"
#include "platform/secure_memory.h"

namespace {

constexpr size_t kMaxPattern = 64;
constexpr int kMaxWatches = 4;

// One watch's pattern and counts; several may run at once, each with its own.
struct Slot {
  unsigned char pattern[kMaxPattern];
  size_t length = 0;
  std::atomic<bool> taken{false};
  std::atomic<bool> watching{false};
  std::atomic<size_t> freed{0};
  std::atomic<size_t> holding{0};
};
Slot g_slots[kMaxWatches];

bool holds_pattern(const Slot& slot, const unsigned char* block, size_t size) {
  if (size < slot.length) return false;
  for (size_t i = 0; i + slot.length <= size; ++i)
    if (std::memcmp(block + i, slot.pattern, slot.length) == 0) return true;
  return false;
}

void inspect(const void* p, size_t size) {
  for (Slot& slot : g_slots) {
    if (!slot.watching.load(std::memory_order_acquire)) continue;
    slot.freed.fetch_add(1);
    if (holds_pattern(slot, static_cast<const unsigned char*>(p), size)) slot.holding.fetch_add(1);
  }
}

void* allocate(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  inspect(p, malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace zph::test {

FreedMemoryWatch::FreedMemoryWatch(const void* pattern, size_t length) {
  for (m_slot = 0; m_slot < kMaxWatches; ++m_slot) {
    bool expected = false;
    if (g_slots[m_slot].taken.compare_exchange_strong(expected, true)) break;
  }
  if (m_slot == kMaxWatches) std::abort();  // more watches at once than the test binary keeps
  Slot& slot = g_slots[m_slot];
  if (length > kMaxPattern) length = kMaxPattern;
  std::memcpy(slot.pattern, pattern, length);
  slot.length = length;
  slot.freed.store(0);
  slot.holding.store(0);
  // BSTRs are malloc blocks the replaced delete never sees: the platform shows them here.
  zph::platform::set_bstr_free_hook(inspect);
  // Secure buffers' storage goes back to the secure pool, never through delete.
  zph::platform::set_secure_free_hook(inspect);
  slot.watching.store(true, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() {
  g_slots[m_slot].watching.store(false);
  g_slots[m_slot].taken.store(false);
}

void freeUnwipedCopy(const void* pattern, size_t length) {
  char* block = new char[length + 16];
  std::memcpy(block, pattern, length);
  escape(block);
  delete[] block;
}

size_t FreedMemoryWatch::blocksFreed() const { return g_slots[m_slot].freed.load(); }
size_t FreedMemoryWatch::blocksHoldingPattern() const { return g_slots[m_slot].holding.load(); }

}  // namespace zph::test
