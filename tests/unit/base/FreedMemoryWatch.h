// Replaces the test binary's global operator new and delete, and watches the platform's BSTR
// frees and the blocks given back to its secure pool, so that a test can ask whether any block
// freed while a watch is active still held a given byte pattern (a secret that was not wiped
// before its memory was given back).
// Up to four watches may be active at once, each counting for its own pattern.
#pragma once

#include <cstddef>

namespace zph::test {

class FreedMemoryWatch {
 public:
  // The pattern is copied into static storage, so the watch itself leaves no heap copy.
  FreedMemoryWatch(const void* pattern, size_t length);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Blocks freed since the watch began, and those among them that held the pattern.
  size_t blocksFreed() const;
  size_t blocksHoldingPattern() const;

 private:
  int m_slot;
};

// Frees a heap copy of the pattern without wiping it: what a watch must report.
void freeUnwipedCopy(const void* pattern, size_t length);

// Keeps the compiler from proving a heap block unused and dropping its allocation.
inline void escape(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

}  // namespace zph::test
