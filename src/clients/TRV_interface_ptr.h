// One counted reference to a crypto-module interface, released (slot 1) when it goes.
#pragma once

#include <utility>

template <class Interface>
class TRV_interface_ptr {
 public:
  TRV_interface_ptr() = default;
  explicit TRV_interface_ptr(Interface* object) : m_object(object) {}
  TRV_interface_ptr(const TRV_interface_ptr&) = delete;
  TRV_interface_ptr& operator=(const TRV_interface_ptr&) = delete;
  TRV_interface_ptr(TRV_interface_ptr&& other) noexcept : m_object(other.m_object) {
    other.m_object = nullptr;
  }
  TRV_interface_ptr& operator=(TRV_interface_ptr&& other) noexcept {
    if (this != &other) reset(std::exchange(other.m_object, nullptr));
    return *this;
  }
  virtual ~TRV_interface_ptr() { reset(); }

  void reset(Interface* object = nullptr) {
    Interface* old = std::exchange(m_object, object);
    if (old != nullptr) old->release();
  }

  Interface* get() const { return m_object; }
  Interface* operator->() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  Interface* m_object = nullptr;
};
