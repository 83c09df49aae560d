/*
 * Treats a string as a Windows path: splits and joins it, resolves it, compares it and creates its
 * folders. Splitting, joining and ordering work on the text alone, while resolving, the folder
 * tests and creation ask the system. An empty path is the usual answer for "no such part", and the
 * walk up through parent() relies on it to end. same_location asks whether two paths lead to one
 * place; is_less only orders their texts.
 */
#include "framework/QL_path.h"

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/shell.h"
#include "platform/text.h"

namespace {

// Paths are read by Windows up to this length (the long-path prefix's limit).
constexpr DWORD kLongestPath = 32768;
constexpr WCHAR kKeyFileSuffix[] = u".jxkey";
// Without the terminator: 6 characters.
constexpr size_t kKeyFileSuffixLength = sizeof(kKeyFileSuffix) / sizeof(WCHAR) - 1;

bool is_drive_letter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// "C:" or "C:\".
bool is_drive(const WCHAR* text, size_t length) {
  if (length != 2 && length != 3) return false;
  return is_drive_letter(text[0]) && text[1] == u':' && (length == 2 || text[2] == u'\\');
}

// Answers of Windows functions that fill a buffer and answer its length, or the size needed
// when it is too short: called until the text fits.
template <typename Call>
std::u16string filled_text(Call call) {
  DWORD size = MAX_PATH + 1;
  for (;;) {
    std::vector<WCHAR> buffer(size);
    DWORD length = call(buffer.data(), size);
    if (length == 0) return std::u16string();
    // On success the length leaves out the terminator and is below the size; otherwise it is the
    // size needed, and the next round uses one more than that.
    if (length < size) return std::u16string(buffer.data(), length);
    if (length > kLongestPath) return std::u16string();
    size = length + 1;
  }
}

// The module's path; GetModuleFileNameW answers the buffer size (text cut) when it is short.
std::u16string module_file(HMODULE module) {
  // The sizes run 261, 522, 1044 and so on, since this function does not tell how much room it
  // needs.
  for (DWORD size = MAX_PATH + 1; size <= kLongestPath; size *= 2) {
    std::vector<WCHAR> buffer(size);
    DWORD length = GetModuleFileNameW(module, buffer.data(), size);
    if (length == 0) return std::u16string();
    if (length < size) return std::u16string(buffer.data(), length);
  }
  return std::u16string();
}

bool rest_is_key_suffix(const WCHAR* text, size_t length, size_t at) {
  // The length test comes first, so the suffix must be all that is left from this position; upper
  // and lower case count as equal.
  return length - at == kKeyFileSuffixLength && _wcsicmp(text + at, kKeyFileSuffix) == 0;
}

const WCHAR* text_or_empty(const QL_string& s) { return s.wstr() == nullptr ? u"" : s.wstr(); }

}  // namespace

QL_path::QL_path() = default;

QL_path::QL_path(const WCHAR* text) : QL_string(text) {}

QL_path::QL_path(const char* ansi) : QL_string(ansi) {}

QL_path::QL_path(const QL_string& text) : QL_string(text) {}

QL_path::QL_path(const QL_string* text) : QL_string(text) {}

QL_path::QL_path(const QL_path& other) = default;

QL_path::QL_path(QL_path&& other) noexcept = default;

QL_path::QL_path(HMODULE module) : QL_string(module_file(module).c_str()) {}

QL_path::QL_path(int csidl, bool create) {
  WCHAR folder[MAX_PATH + 1] = {};
  // When the system has no such folder, the path stays empty.
  if (SHGetSpecialFolderPathW(nullptr, folder, csidl, create ? TRUE : FALSE))
    QL_string::assign(folder);
}

QL_path::~QL_path() = default;

QL_path& QL_path::operator=(const QL_path& other) = default;

QL_path& QL_path::operator=(QL_path&& other) noexcept = default;

QL_path& QL_path::operator=(const QL_string& other) {
  QL_string::operator=(other);
  return *this;
}

QL_path& QL_path::operator=(const WCHAR* text) {
  QL_string::operator=(text);
  return *this;
}

void QL_path::assign(const WCHAR* text) { QL_string::assign(text); }

void QL_path::assign(const QL_string& text) { assign(text.wstr()); }

void QL_path::clear() { QL_string::clear(); }

QL_path& QL_path::append(const WCHAR* text) {
  QL_string::append(text);
  return *this;
}

QL_path QL_path::operator+(const WCHAR* text) const { return QL_path(QL_string::operator+(text)); }

QL_path QL_path::operator+(const QL_string& text) const { return *this + text.wstr(); }

QL_path QL_path::join(const QL_string& other) const {
  if (other.wstr() == nullptr) return *this;
  // Joining to nothing gives the other path without a backslash in front, and leaves a last
  // character to look at below.
  if (is_empty()) return QL_path(other);
  const WCHAR* own = wstr();
  const WCHAR* added = other.wstr();
  const bool ends = own[wcslen(own) - 1] == u'\\';
  const bool begins = added[0] == u'\\';
  QL_path joined(own);
  // Exactly one backslash ends up between the parts: "C:\a\" with "\b", and "C:\a" with "b", both
  // give "C:\a\b".
  if (ends && begins) {
    ++added;
  } else if (!ends && !begins) {
    joined.append(u"\\");
  }
  joined.append(added);
  return joined;
}

QL_path QL_path::join_in_place(const QL_string& other) {
  *this = join(other);
  return *this;
}

QL_path QL_path::parent() const {
  if (is_empty() || is_root()) return QL_path();
  const std::u16string text(wstr());
  const size_t back = text.rfind(u'\\');
  const size_t forward = text.rfind(u'/');
  size_t separator = back;
  // The later of the two kinds of separator counts, so a text that mixes them is cut at its last
  // one.
  if (separator == std::u16string::npos || (forward != std::u16string::npos && forward > separator))
    separator = forward;
  if (separator == std::u16string::npos) return QL_path();
  std::u16string result = text.substr(0, separator);
  // "C:\a" is cut to "C:", which to Windows means the current folder of that drive; the backslash
  // makes it the root again.
  if (!result.empty() && result.back() == u':') result.push_back(u'\\');
  // Putting the backslash back can restore the very text we began with; an empty path then keeps a
  // walk upwards from going on for ever.
  if (_wcsicmp(result.c_str(), text.c_str()) == 0) return QL_path();
  return QL_path(result.c_str());
}

QL_path QL_path::file_name() const {
  if (is_empty() || is_root()) return QL_path();
  const WCHAR* last = wcsrchr(wstr(), u'\\');
  return QL_path(last == nullptr ? wstr() : last + 1);
}

QL_path QL_path::base_name() const {
  QL_path name = file_name();
  // Just the last extension goes: "a.b.dll" becomes "a.b".
  const WCHAR* dot = wcsrchr(name.wstr(), u'.');
  if (dot == nullptr) return name;
  return QL_path(std::u16string(name.wstr(), static_cast<size_t>(dot - name.wstr())).c_str());
}

QL_path QL_path::full_path() const {
  if (is_empty()) return *this;
  std::u16string full = filled_text([this](WCHAR* buffer, DWORD size) {
    return GetFullPathNameW(wstr(), size, buffer, nullptr);
  });
  // When the system cannot resolve the path, it is kept as it stands.
  return full.empty() ? *this : QL_path(full.c_str());
}

QL_path QL_path::long_path() const {
  if (is_empty()) return *this;
  std::u16string longer = filled_text(
      [this](WCHAR* buffer, DWORD size) { return GetLongPathNameW(wstr(), buffer, size); });
  return longer.empty() ? *this : QL_path(longer.c_str());
}

bool QL_path::is_root() const {
  if (is_empty()) return false;
  // The second test also takes a bare "C:" as a root.
  return PathIsRootW(wstr()) || is_drive(wstr(), wcslen(wstr()));
}

bool QL_path::is_not_folder() const {
  if (is_empty()) return false;
  // True for a path that does not exist as well, as only folders and roots are ruled out.
  return !(PathIsDirectoryW(wstr()) || is_root());
}

bool QL_path::same_location(const QL_string& other) const {
  if ((wstr() == nullptr) != (other.wstr() == nullptr)) return false;
  if (wstr() == nullptr || equals_nocase(other.wstr())) return true;
  // Copies, because PathStripToRootW cuts the text in place.
  std::vector<WCHAR> ownRoot(wstr(), wstr() + wcslen(wstr()) + 1);
  std::vector<WCHAR> otherRoot(other.wstr(), other.wstr() + wcslen(other.wstr()) + 1);
  PathStripToRootW(ownRoot.data());
  PathStripToRootW(otherRoot.data());
  // Different roots settle the matter before the costlier resolving below.
  if (_wcsicmp(ownRoot.data(), otherRoot.data()) != 0) return false;
  // The full path removes "." and ".." parts, and the long path replaces short 8.3 names, so
  // different spellings of one place become equal. A place that does not exist is compared by its
  // full path.
  return full_path().long_path().equals_nocase(QL_path(other).full_path().long_path().wstr());
}

bool QL_path::create_directories() const {
  if (is_empty()) return false;
  // Something already there succeeds only if it is a folder; a file of that name gives false.
  if (GetFileAttributesW(wstr()) != INVALID_FILE_ATTRIBUTES) return !is_not_folder();
  const DWORD error = GetLastError();
  // The encrypting file system's errors: the path exists but cannot be read.
  if (error >= 6000 && error <= 6199) return !is_not_folder();
  // Goes up to the nearest existing folder and creates on the way back: with only "C:\a" present,
  // "C:\a\b\c" makes b, then c. A missing drive ends it, since a root has an empty parent and that
  // gives false.
  if (!parent().create_directories()) return false;
  return CreateDirectoryW(wstr(), nullptr) != FALSE;
}

bool QL_path::is_less(const QL_path& other) const {
  const WCHAR* a = text_or_empty(*this);
  const WCHAR* b = text_or_empty(other);
  const size_t aLength = wcslen(a);
  const size_t bLength = wcslen(b);
  const size_t common = aLength < bLength ? aLength : bLength;
  // Plain character order with two exceptions: a rest that is just the key suffix comes first, and
  // a backslash comes before other characters. So "k.jxkey" precedes "k\a", decided at index 1,
  // and "k\a" precedes "k b", although a space has the lower code.
  for (size_t i = 0; i < common; ++i) {
    const bool aKey = rest_is_key_suffix(a, aLength, i);
    const bool bKey = rest_is_key_suffix(b, bLength, i);
    // When both rests are the key suffix, neither comes first on that ground: comparing
    // on keeps a path from coming before itself.
    if (aKey != bKey) return aKey;
    if (a[i] == b[i]) continue;
    if (a[i] == u'\\') return true;
    if (b[i] == u'\\') return false;
    return a[i] < b[i];
  }
  // One text begins with the other: the shorter comes first, so a folder precedes its contents.
  // Equal texts give false, as a strict order requires.
  return aLength < bLength;
}
