// The reference count behind slots 0 and 1 of every object the module hands out.
#pragma once

#include <atomic>
#include <memory>

namespace zph::cryptomodule {

// Interface is one of the TRVi_ interfaces; Derived the final class (CRTP), so release
// frees the object through its own type.
template <class Interface, class Derived>
class RefCounted : public Interface {
 public:
  unsigned add_ref() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  unsigned release() override {
    unsigned left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  RefCounted() = default;
  ~RefCounted() = default;

 private:
  std::atomic<unsigned> count_{1};
};

struct ReleaseRef {
  template <class T>
  void operator()(T* object) const {
    object->release();
  }
};

// Holds one reference to a module object.
template <class T>
using Ref = std::unique_ptr<T, ReleaseRef>;

}  // namespace zph::cryptomodule
