#include "platform/secure_memory.h"

#include <openssl/crypto.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Slots are powers of two from 16 bytes up to a whole chunk; each chunk serves one slot size.
constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kSmallestSlot = 16;
constexpr int kSlotSizes = 13;  // 16 << 12 == kChunkBytes
static_assert((kSmallestSlot << (kSlotSizes - 1)) == kChunkBytes);

std::atomic<zph::platform::SecureFreeHook> g_free_hook{nullptr};

size_t page_bytes() {
  static const size_t bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

size_t whole_pages(size_t bytes) {
  const size_t page = page_bytes();
  return (bytes + page - 1) / page * page;
}

int slot_size_of(size_t bytes) {
  int index = 0;
  for (size_t slot = kSmallestSlot; slot < bytes; slot <<= 1) ++index;
  return index;
}

size_t slot_bytes(int index) { return kSmallestSlot << index; }

// Fresh zeroed pages kept out of core dumps. They are locked when the lock limit allows; an
// unlocked page may reach swap, which the limit leaves the administrator to decide.
void* map_pages(size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  if (madvise(pages, bytes, MADV_DONTDUMP) != 0) {
    munmap(pages, bytes);
    return nullptr;
  }
  // The raw call: the address sanitizer's mlock() does nothing, and its builds must lock too.
  (void)syscall(SYS_mlock, pages, bytes);
  return pages;
}

// The owner has had its say through the hook; the pool wipes whatever it left.
void wipe_given_back(void* block, size_t bytes) {
  if (auto hook = g_free_hook.load(std::memory_order_acquire)) hook(block, bytes);
  OPENSSL_cleanse(block, bytes);
}

class Pool {
 public:
  void* take(int index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<void*>& free = m_free[index];
    if (free.empty() && !grow(index)) return nullptr;
    void* block = free.back();
    free.pop_back();
    ASAN_UNPOISON_MEMORY_REGION(block, slot_bytes(index));
    return block;
  }

  void give(void* block, int index) {
    wipe_given_back(block, slot_bytes(index));
    ASAN_POISON_MEMORY_REGION(block, slot_bytes(index));
    std::lock_guard<std::mutex> lock(m_mutex);
    // Never reallocates: grow() reserved room for every slot of the size.
    m_free[index].push_back(block);
  }

 private:
  bool grow(int index) {
    const size_t slots = kChunkBytes / slot_bytes(index);
    std::vector<void*>& free = m_free[index];
    try {
      free.reserve(m_slots[index] + slots);
    } catch (const std::bad_alloc&) {
      return false;
    }
    auto* chunk = static_cast<unsigned char*>(map_pages(kChunkBytes));
    if (chunk == nullptr) return false;
    m_slots[index] += slots;
    // Lowest address last, so it is handed out first.
    for (size_t i = slots; i-- > 0;) free.push_back(chunk + i * slot_bytes(index));
    ASAN_POISON_MEMORY_REGION(chunk, kChunkBytes);
    return true;
  }

  std::mutex m_mutex;
  std::vector<void*> m_free[kSlotSizes];
  size_t m_slots[kSlotSizes] = {};
};

// Never destroyed: buffers held by static objects are given back after every destructor ran.
Pool& pool() {
  union Holder {
    Holder() { new (&pool) Pool(); }
    ~Holder() {}
    Pool pool;
  };
  static Holder holder;
  return holder.pool;
}

}  // namespace

namespace zph::platform {

void* secure_alloc(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > kChunkBytes) return map_pages(whole_pages(bytes));
  return pool().take(slot_size_of(bytes));
}

void secure_free(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes == 0) bytes = 1;
  if (bytes > kChunkBytes) {
    const size_t mapped = whole_pages(bytes);
    wipe_given_back(block, mapped);
    munmap(block, mapped);
    return;
  }
  pool().give(block, slot_size_of(bytes));
}

void set_secure_free_hook(SecureFreeHook hook) {
  g_free_hook.store(hook, std::memory_order_release);
}

}  // namespace zph::platform
