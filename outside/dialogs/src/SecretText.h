// Text that may hold a typed password. Every buffer it has used is wiped when given up: the
// heap blocks it leaves behind as it grows, and its inline buffer (short texts) when it is
// destroyed, also after its contents were moved out.
#pragma once

#include <string.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "platform/codepage.h"
#include "platform/wiping_allocator.h"

namespace vyr::zph::ui {

using ::zph::platform::WipingAllocator;

template <typename Char>
class BasicSecretText
    : public std::basic_string<Char, std::char_traits<Char>, WipingAllocator<Char>> {
  using Base = std::basic_string<Char, std::char_traits<Char>, WipingAllocator<Char>>;

 public:
  using Base::Base;
  BasicSecretText() = default;
  BasicSecretText(const BasicSecretText&) = default;
  BasicSecretText(BasicSecretText&&) = default;
  BasicSecretText& operator=(const BasicSecretText&) = default;
  BasicSecretText& operator=(BasicSecretText&&) = default;
  ~BasicSecretText() { explicit_bzero(this->data(), (this->capacity() + 1) * sizeof(Char)); }
};

using SecretText = BasicSecretText<char>;
using SecretText16 = BasicSecretText<char16_t>;

// The UTF-8 text as UTF-16, converted straight into wiping storage.
inline SecretText16 toWide(const SecretText& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (needed <= 0) return {};
  SecretText16 wide(static_cast<std::size_t>(needed), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), needed);
  return wide;
}

}  // namespace vyr::zph::ui
