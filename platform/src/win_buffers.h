// Internal: the Windows conventions for answering text into a caller's buffer.
#pragma once

#include <string>

#include "platform/win32.h"

namespace zph::platform::detail {

// The "length, or the size needed" convention (GetTempPathW, GetFullPathNameW): on success the
// length without the terminator; when the buffer is too small, the size needed including it.
inline DWORD answer_text_or_size(const std::u16string& text, WCHAR* buffer, DWORD size) {
  DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (buffer == nullptr || size < needed) return needed;
  text.copy(buffer, text.size());
  buffer[text.size()] = 0;
  return needed - 1;
}

// The "in/out size" convention (GetComputerNameExW, GetUserNameExW, the account look-ups):
// *size is the buffer's size in characters; too small gives false with *size the size needed
// including the terminator, success gives the length without it.
inline bool answer_text_inout(const std::u16string& text, WCHAR* buffer, DWORD* size) {
  DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return false;
  }
  text.copy(buffer, text.size());
  buffer[text.size()] = 0;
  *size = needed - 1;
  return true;
}

// The Windows error for a failed POSIX call's errno.
DWORD win_error_from_errno(int error);

}  // namespace zph::platform::detail
