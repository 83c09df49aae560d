#include "platform/codepage.h"

#include <limits>

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Windows-1252 bytes 0x80-0x9F. The five bytes the code page leaves undefined map to the
// same-valued C1 controls, as Windows maps them, so every byte survives a round trip.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char16_t windows1252_to_unicode(unsigned char byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kHighControls[byte - 0x80];
  return byte;
}

// The Windows-1252 byte for a UTF-16 unit, or -1 when the code page cannot hold it.
int unicode_to_windows1252(char16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return unit;
  for (int i = 0; i < 32; ++i)
    if (kHighControls[i] == unit) return 0x80 + i;
  return -1;
}

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

enum class Page { windows1252, utf8, unsupported };

Page page_of(UINT codePage) {
  if (codePage == CP_ACP || codePage == 1252) return Page::windows1252;
  if (codePage == CP_UTF8) return Page::utf8;
  return Page::unsupported;
}

// Collects output units: counts them all, stores while they fit.
template <typename Unit>
class Output {
 public:
  Output(Unit* target, int size) : target_(target), size_(size) {}
  void put(Unit unit) {
    if (target_ != nullptr && count_ < size_) target_[count_] = unit;
    ++count_;
  }
  long long count() const { return count_; }

 private:
  Unit* target_;
  long long size_;
  long long count_ = 0;
};

// Valid range of the second byte of a UTF-8 sequence for each lead byte (the tight ranges
// exclude overlong forms, encoded surrogates and values above U+10FFFF); 0 trailing bytes
// marks a byte that cannot start a sequence.
struct LeadInfo {
  int trailing;
  unsigned char low;
  unsigned char high;
};

LeadInfo lead_info(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
  if (lead == 0xE0) return {2, 0xA0, 0xBF};
  if (lead == 0xED) return {2, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
  if (lead == 0xF0) return {3, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
  if (lead == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

// UTF-8 to UTF-16. Each maximal invalid subsequence becomes one U+FFFD; with strict
// set, any invalid sequence fails the whole conversion instead.
bool decode_utf8(const unsigned char* s, long long n, bool strict, Output<char16_t>& out) {
  long long i = 0;
  while (i < n) {
    unsigned char lead = s[i];
    if (lead < 0x80) {
      out.put(lead);
      ++i;
      continue;
    }
    LeadInfo info = lead_info(lead);
    char32_t code = 0;
    int taken = 0;  // continuation bytes accepted so far
    bool valid = info.trailing > 0;
    if (valid) {
      code = lead & (0x3F >> info.trailing);
      for (; taken < info.trailing; ++taken) {
        long long at = i + 1 + taken;
        unsigned char low = taken == 0 ? info.low : 0x80;
        unsigned char high = taken == 0 ? info.high : 0xBF;
        if (at >= n || s[at] < low || s[at] > high) {
          valid = false;
          break;
        }
        code = (code << 6) | (s[at] & 0x3F);
      }
    }
    i += 1 + taken;
    if (!valid) {
      if (strict) return false;
      out.put(kReplacement);
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      out.put(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.put(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.put(static_cast<char16_t>(code));
    }
  }
  return true;
}

// UTF-16 to UTF-8. A lone surrogate becomes U+FFFD, or fails the conversion when strict.
bool encode_utf8(const char16_t* s, long long n, bool strict, Output<char>& out) {
  for (long long i = 0; i < n; ++i) {
    char32_t code = s[i];
    if (is_high_surrogate(s[i]) && i + 1 < n && is_low_surrogate(s[i + 1])) {
      code = 0x10000 + ((code - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (is_high_surrogate(s[i]) || is_low_surrogate(s[i])) {
      if (strict) return false;
      code = kReplacement;
    }
    if (code < 0x80) {
      out.put(static_cast<char>(code));
    } else if (code < 0x800) {
      out.put(static_cast<char>(0xC0 | (code >> 6)));
      out.put(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.put(static_cast<char>(0xE0 | (code >> 12)));
      out.put(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.put(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.put(static_cast<char>(0xF0 | (code >> 18)));
      out.put(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.put(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.put(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return true;
}

template <typename Unit>
long long measure(const Unit* s, int length) {
  if (length >= 0) return length;
  long long n = 0;
  while (s[n] != 0) ++n;
  return n + 1;  // the terminator is converted too
}

// The checks both directions share; false (last error set) when a parameter is bad.
bool parameters_valid(UINT codePage, const void* source, int sourceLength, const void* target,
                      int targetSize) {
  if (source == nullptr || sourceLength == 0 || sourceLength < -1 || targetSize < 0 ||
      (target == nullptr && targetSize > 0) || (target != nullptr && target == source) ||
      page_of(codePage) == Page::unsupported) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// The answer both directions give once the output is counted.
template <typename Unit>
int finish(const Output<Unit>& out, int targetSize) {
  if (out.count() > std::numeric_limits<int>::max()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (targetSize != 0 && out.count() > targetSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return static_cast<int>(out.count());
}

}  // namespace

extern "C" UINT GetACP(void) { return 1252; }

extern "C" int MultiByteToWideChar(UINT codePage, DWORD flags, const char* source,
                                   int sourceLength, WCHAR* target, int targetSize) {
  if (!parameters_valid(codePage, source, sourceLength, target, targetSize)) return 0;
  long long n = measure(source, sourceLength);
  const auto* bytes = reinterpret_cast<const unsigned char*>(source);
  Output<char16_t> out(targetSize == 0 ? nullptr : target, targetSize);
  if (page_of(codePage) == Page::utf8) {
    if (!decode_utf8(bytes, n, (flags & MB_ERR_INVALID_CHARS) != 0, out)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    for (long long i = 0; i < n; ++i) out.put(windows1252_to_unicode(bytes[i]));
  }
  return finish(out, targetSize);
}

extern "C" int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* source,
                                   int sourceLength, char* target, int targetSize,
                                   const char* defaultChar, BOOL* usedDefaultChar) {
  if (!parameters_valid(codePage, source, sourceLength, target, targetSize)) return 0;
  bool utf8 = page_of(codePage) == Page::utf8;
  // UTF-8 can hold every character, so Windows refuses a default character for it.
  if (utf8 && (defaultChar != nullptr || usedDefaultChar != nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  long long n = measure(source, sourceLength);
  Output<char> out(targetSize == 0 ? nullptr : target, targetSize);
  if (utf8) {
    if (!encode_utf8(source, n, (flags & WC_ERR_INVALID_CHARS) != 0, out)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    char fallback = defaultChar != nullptr ? *defaultChar : '?';
    bool used = false;
    for (long long i = 0; i < n; ++i) {
      int byte = unicode_to_windows1252(source[i]);
      if (byte < 0) used = true;
      out.put(byte < 0 ? fallback : static_cast<char>(byte));
    }
    if (usedDefaultChar != nullptr) *usedDefaultChar = used ? TRUE : FALSE;
  }
  return finish(out, targetSize);
}

namespace {

// The conversions take an int length; empty text converts to empty text without a call.
bool length_of(size_t size, int& length) {
  if (size == 0) return false;
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  length = static_cast<int>(size);
  return true;
}

}  // namespace

namespace zph::platform {

std::u16string to_wide(const std::string& text, UINT codePage) {
  int length = 0;
  if (!length_of(text.size(), length)) return {};
  int needed = MultiByteToWideChar(codePage, 0, text.data(), length, nullptr, 0);
  if (needed == 0) return {};
  std::u16string result(static_cast<size_t>(needed), u'\0');
  MultiByteToWideChar(codePage, 0, text.data(), length, &result[0], needed);
  return result;
}

std::string to_narrow(const std::u16string& text, UINT codePage) {
  int length = 0;
  if (!length_of(text.size(), length)) return {};
  int needed = WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed == 0) return {};
  std::string result(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(codePage, 0, text.data(), length, &result[0], needed, nullptr, nullptr);
  return result;
}

}  // namespace zph::platform
