/*
 * Turns system error codes into English text for callers of FormatMessageW. The call checks its
 * flags, looks the code up in a fixed table, adds a line break and copies the result into the
 * caller's buffer or a newly allocated block. Failures return 0, and the length returned on
 * success leaves out the terminator.
 */
#include "platform/system_messages.h"

#include <string>

#include "platform/localmem.h"

namespace {

// The text points to a string literal, so a pointer handed out by find_text stays valid and is
// never freed.
struct MessageText {
  DWORD code;
  const char16_t* text;
};

// The codes the system traces; texts as Windows words them in English.
constexpr MessageText kMessages[] = {
    {0, u"The operation completed successfully."},
    {1, u"Incorrect function."},
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {4, u"The system cannot open the file."},
    {5, u"Access is denied."},
    {6, u"The handle is invalid."},
    {8, u"Not enough memory resources are available to process this command."},
    {11, u"An attempt was made to load a program with an incorrect format."},
    {13, u"The data is invalid."},
    {14, u"Not enough memory resources are available to complete this operation."},
    {18, u"There are no more files."},
    {21, u"The device is not ready."},
    {31, u"A device attached to the system is not functioning."},
    {32, u"The process cannot access the file because it is being used by another process."},
    {33, u"The process cannot access the file because another process has locked a portion of the file."},
    {38, u"Reached the end of the file."},
    {50, u"The request is not supported."},
    {53, u"The network path was not found."},
    {80, u"The file exists."},
    {87, u"The parameter is incorrect."},
    {109, u"The pipe has been ended."},
    {112, u"There is not enough space on the disk."},
    {122, u"The data area passed to a system call is too small."},
    {123, u"The filename, directory name, or volume label syntax is incorrect."},
    {126, u"The specified module could not be found."},
    {127, u"The specified procedure could not be found."},
    {131, u"An attempt was made to move the file pointer before the beginning of the file."},
    {145, u"The directory is not empty."},
    {161, u"The specified path is invalid."},
    {183, u"Cannot create a file when that file already exists."},
    {193, u"%1 is not a valid Win32 application."},
    {206, u"The filename or extension is too long."},
    {234, u"More data is available."},
    {258, u"The wait operation timed out."},
    {259, u"No more data is available."},
    {267, u"The directory name is invalid."},
    {1009, u"The configuration registry database is corrupt."},
    {1010, u"The configuration registry key is invalid."},
    {1011, u"The configuration registry key could not be opened."},
    {1012, u"The configuration registry key could not be read."},
    {1013, u"The configuration registry key could not be written."},
    {1018, u"Illegal operation attempted on a registry key that has been marked for deletion."},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page."},
    {1117, u"The request could not be performed because of an I/O device error."},
    {1167, u"The device is not connected."},
    {1168, u"Element not found."},
    {1223, u"The operation was canceled by the user."},
    {1317, u"The specified account does not exist."},
    {1332, u"No mapping between account names and security IDs was done."},
    {1337, u"The security ID structure is invalid."},
    {1400, u"Invalid window handle."},
    {1460, u"This operation returned because the timeout period expired."},
    {0x80004001u, u"Not implemented"},
    {0x80004002u, u"No such interface supported"},
    {0x80004003u, u"Invalid pointer"},
    {0x80004004u, u"Operation aborted"},
    {0x80004005u, u"Unspecified error"},
    {0x8000FFFFu, u"Catastrophic failure"},
    {0x80010106u, u"Cannot change thread mode after it is set."},
    {0x80040110u, u"Class does not support aggregation (or class object is remote)"},
    {0x80040111u, u"ClassFactory cannot supply requested class"},
    {0x80040154u, u"Class not registered"},
    {0x800401F0u, u"CoInitialize has not been called."},
    {0x80080005u, u"Server execution failed"},
};

// The whole code is tried first, so HRESULTs with their own entry match directly. Otherwise a
// 0x8007xxxx value is looked up by its low 16 bits: 0x80070005 becomes 5, "Access is denied."
const char16_t* find_text(DWORD code) {
  for (const MessageText& m : kMessages)
    if (m.code == code) return m.text;
  // A Win32 error carried in an HRESULT reads as the error itself.
  if ((code & 0xFFFF0000u) == 0x80070000u)
    for (const MessageText& m : kMessages)
      if (m.code == (code & 0xFFFFu)) return m.text;
  // Null means no text is known; the caller turns it into an error, not an empty message.
  return nullptr;
}

}  // namespace

// The unnamed parameters (source, language and arguments) have no effect. Inserts are therefore
// not expanded, and the %1 in the text for 193 comes out as it stands.
extern "C" DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                                va_list*) {
  // Only system messages are served: asking for a string or module source fails even when the
  // system flag is also set. The null check covers both output modes, since `buffer` is written
  // through in each.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) ||
      buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char16_t* found = find_text(messageId);
  if (found == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // The table holds bare sentences; the line break that Windows puts after system messages is
  // added here and counts towards the length.
  std::u16string text = std::u16string(found) + u"\r\n";
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // In this mode `size` is a minimum, not a limit. For code 5 the text is 17 + 2 = 19 units, so
    // 20 are allocated, or `size` if that is larger.
    size_t units = std::max<size_t>(text.size() + 1, size);
    // LPTR zeroes the block, which supplies the terminator that copy() doesn't write. On success
    // the block belongs to the caller, who frees it with LocalFree; `buffer` is really the address
    // of a pointer that receives it.
    auto* block = static_cast<WCHAR*>(LocalAlloc(LPTR, units * sizeof(WCHAR)));
    if (block == nullptr) return 0;
    text.copy(block, text.size());
    *reinterpret_cast<WCHAR**>(buffer) = block;
  } else {
    // The terminator needs room too: code 5 fails with size 19 and fits with 20. The check
    // precedes the copy, so a buffer that is too small is left untouched.
    if (size < text.size() + 1) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    text.copy(buffer, text.size());
    // copy() adds no terminator and this buffer may hold old data, so the zero is written
    // explicitly.
    buffer[text.size()] = 0;
  }
  // Counts UTF-16 units, not bytes, with the line break included: 19 for code 5.
  return static_cast<DWORD>(text.size());
}
