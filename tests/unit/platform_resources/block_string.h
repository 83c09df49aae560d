// Reads one string of a string-table block in the tests, with every length checked.
#pragma once

#include <string>

#include "platform/win32.h"

inline std::u16string block_string(const BYTE* data, size_t size, unsigned index) {
  size_t at = 0;
  for (unsigned i = 0; at + 2 <= size; ++i) {
    const size_t length = data[at] | (data[at + 1] << 8);
    at += 2;
    if (at + 2 * length > size) break;
    if (i == index) {
      std::u16string s;
      for (size_t k = 0; k < length; ++k)
        s.push_back(static_cast<char16_t>(data[at + 2 * k] | (data[at + 2 * k + 1] << 8)));
      return s;
    }
    at += 2 * length;
  }
  return u"<bad block>";
}
