// Byte storage whose memory is wiped before it goes back to the heap, also when a vector
// grows and moves its contents.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace zph::cryptomodule {

template <class T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const CleansingAllocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const CleansingAllocator<U>&) const {
    return false;
  }
};

using SecureBytes = std::vector<uint8_t, CleansingAllocator<uint8_t>>;

// Wipes a fixed-size local on every path out of its scope.
class ScopedCleanse {
 public:
  ScopedCleanse(void* p, std::size_t n) : p_(p), n_(n) {}
  ~ScopedCleanse() { OPENSSL_cleanse(p_, n_); }
  ScopedCleanse(const ScopedCleanse&) = delete;
  ScopedCleanse& operator=(const ScopedCleanse&) = delete;

 private:
  void* p_;
  std::size_t n_;
};

}  // namespace zph::cryptomodule
