#include "platform/format.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <type_traits>

#include "platform/codepage.h"

#include <openssl/crypto.h>

namespace {

// Collects the formatted units: counts every one, stores those that fit before the
// terminator's place.
template <typename Ch>
class Writer {
 public:
  Writer(Ch* buffer, size_t size) : buffer_(buffer), size_(buffer == nullptr ? 0 : size) {}
  void put(Ch unit) {
    if (length_ + 1 < size_) buffer_[length_] = unit;
    ++length_;
  }
  void repeat(Ch unit, long long count) {
    for (; count > 0; --count) put(unit);
  }
  template <typename Unit>
  void text(const Unit* s, size_t n) {
    for (size_t i = 0; i < n; ++i) put(static_cast<Ch>(s[i]));
  }
  void terminate(bool failed) {
    if (size_ == 0) return;
    buffer_[failed ? 0 : (length_ < size_ ? length_ : size_ - 1)] = 0;
  }
  size_t length() const { return length_; }

 private:
  Ch* buffer_;
  size_t size_;
  size_t length_ = 0;
};

// Size prefixes. On Windows long is 32 bits, so 'l' reads the same as no prefix for
// integers; for characters and strings it (like 'w') selects wide text, 'h' narrow.
enum class Size { none, hh, h, l, i32, i64, long_double };

struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  int width = 0;
  int precision = -1;  // -1: not given
  Size size = Size::none;
  char conversion = 0;
};

template <typename Ch>
class Formatter {
 public:
  Formatter(Ch* buffer, size_t size, va_list* args) : out_(buffer, size), args_(args) {}

  int run(const Ch* format) {
    bool ok = format != nullptr && walk(format);
    out_.terminate(!ok);
    if (!ok || out_.length() > static_cast<size_t>(INT_MAX)) return -1;
    return static_cast<int>(out_.length());
  }

 private:
  static constexpr bool kWide = std::is_same<Ch, char16_t>::value;

  bool walk(const Ch* f) {
    while (*f != 0) {
      if (*f != '%') {
        out_.put(*f++);
        continue;
      }
      ++f;
      Spec spec;
      if (!parse(f, spec) || !convert(spec)) return false;
    }
    return true;
  }

  bool parse(const Ch*& f, Spec& spec) {
    for (;; ++f) {
      if (*f == '-') spec.left = true;
      else if (*f == '+') spec.plus = true;
      else if (*f == ' ') spec.space = true;
      else if (*f == '#') spec.alternate = true;
      else if (*f == '0') spec.zero = true;
      else break;
    }
    if (*f == '*') {
      ++f;
      spec.width = va_arg(*args_, int);
      if (spec.width < 0) {  // a negative width from the arguments means left-justified
        spec.left = true;
        spec.width = spec.width == INT_MIN ? INT_MAX : -spec.width;
      }
    } else if (!number(f, spec.width)) {
      return false;
    }
    if (*f == '.') {
      ++f;
      spec.precision = 0;
      if (*f == '*') {
        ++f;
        spec.precision = va_arg(*args_, int);
        if (spec.precision < 0) spec.precision = -1;  // as if not given
      } else if (!number(f, spec.precision)) {
        return false;
      }
    }
    parse_size(f, spec);
    if (*f == 0) return false;
    spec.conversion = static_cast<char>(*f < 0x80 ? *f : '?');
    ++f;
    return true;
  }

  static bool number(const Ch*& f, int& value) {
    long long n = 0;
    for (; *f >= '0' && *f <= '9'; ++f) {
      n = n * 10 + (*f - '0');
      if (n > INT_MAX) return false;
    }
    if (n > 0) value = static_cast<int>(n);
    return true;
  }

  static void parse_size(const Ch*& f, Spec& spec) {
    switch (*f) {
      case 'h':
        ++f;
        spec.size = Size::h;
        if (*f == 'h') ++f, spec.size = Size::hh;
        return;
      case 'l':
        ++f;
        spec.size = Size::l;
        if (*f == 'l') ++f, spec.size = Size::i64;
        return;
      case 'w':
        ++f;
        spec.size = Size::l;
        return;
      case 'I':
        ++f;
        spec.size = Size::i64;  // bare I: pointer-sized
        if (f[0] == '6' && f[1] == '4') f += 2;
        else if (f[0] == '3' && f[1] == '2') f += 2, spec.size = Size::i32;
        return;
      case 'z':
      case 'j':
      case 't':
        ++f;
        spec.size = Size::i64;
        return;
      case 'L':
        ++f;
        spec.size = Size::long_double;
        return;
      default:
        return;
    }
  }

  bool convert(const Spec& spec) {
    switch (spec.conversion) {
      case 'd':
      case 'i':
        signed_integer(spec);
        return true;
      case 'u':
        unsigned_integer(spec, fetch_unsigned(spec), 10, false);
        return true;
      case 'o':
        unsigned_integer(spec, fetch_unsigned(spec), 8, false);
        return true;
      case 'x':
        unsigned_integer(spec, fetch_unsigned(spec), 16, false);
        return true;
      case 'X':
        unsigned_integer(spec, fetch_unsigned(spec), 16, true);
        return true;
      case 'p': {
        Spec pointer = spec;
        pointer.precision = 2 * sizeof(void*);
        unsigned_integer(pointer, reinterpret_cast<uintptr_t>(va_arg(*args_, void*)), 16, true);
        return true;
      }
      case 'c':
      case 'C':
        character(spec);
        return true;
      case 's':
      case 'S':
        string(spec);
        return true;
      case 'n':
        (void)va_arg(*args_, void*);  // never written: a format must not store into memory
        return true;
      case '%':
        out_.put('%');
        return true;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
        floating(spec);
        return true;
      default:
        return false;
    }
  }

  long long fetch_signed(const Spec& spec) {
    switch (spec.size) {
      case Size::hh:
        return static_cast<signed char>(va_arg(*args_, int));
      case Size::h:
        return static_cast<short>(va_arg(*args_, int));
      case Size::i64:
        return va_arg(*args_, long long);
      default:
        return va_arg(*args_, int);
    }
  }

  unsigned long long fetch_unsigned(const Spec& spec) {
    switch (spec.size) {
      case Size::hh:
        return static_cast<unsigned char>(va_arg(*args_, unsigned int));
      case Size::h:
        return static_cast<unsigned short>(va_arg(*args_, unsigned int));
      case Size::i64:
        return va_arg(*args_, unsigned long long);
      default:
        return va_arg(*args_, unsigned int);
    }
  }

  void signed_integer(const Spec& spec) {
    long long value = fetch_signed(spec);
    unsigned long long magnitude =
        value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    const char* sign = value < 0 ? "-" : spec.plus ? "+" : spec.space ? " " : "";
    emit_number(spec, magnitude, 10, false, sign);
  }

  void unsigned_integer(const Spec& spec, unsigned long long value, int base, bool upper) {
    const char* prefix = "";
    if (spec.alternate && base == 16 && value != 0) prefix = upper ? "0X" : "0x";
    emit_number(spec, value, base, upper, prefix);
  }

  void emit_number(const Spec& spec, unsigned long long value, int base, bool upper,
                   const char* prefix) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char reversed[64];
    int count = 0;
    for (; value != 0; value /= static_cast<unsigned>(base)) reversed[count++] = digits[value % base];
    if (count == 0 && spec.precision != 0) reversed[count++] = '0';
    long long zeros = spec.precision > count ? spec.precision - count : 0;
    // '#' with octal: the text starts with a zero.
    if (spec.alternate && base == 8 && zeros == 0 && (count == 0 || reversed[count - 1] != '0'))
      zeros = 1;
    long long prefix_length = static_cast<long long>(std::char_traits<char>::length(prefix));
    if (spec.zero && !spec.left && spec.precision < 0)
      zeros = std::max(zeros, spec.width - prefix_length - count);
    long long padding = spec.width - prefix_length - zeros - count;
    if (!spec.left) out_.repeat(' ', padding);
    out_.text(prefix, static_cast<size_t>(prefix_length));
    out_.repeat('0', zeros);
    while (count > 0) out_.put(reversed[--count]);
    if (spec.left) out_.repeat(' ', padding);
  }

  // Whether a character or string argument is wide: 'h' says narrow, 'l'/'w' wide; else
  // the lower-case conversion matches the format's own width, the upper-case the other.
  bool wide_argument(const Spec& spec) const {
    if (spec.size == Size::h) return false;
    if (spec.size == Size::l) return true;
    bool upper = spec.conversion == 'C' || spec.conversion == 'S';
    return upper ? !kWide : kWide;
  }

  void character(const Spec& spec) {
    if (wide_argument(spec)) {
      char16_t c = static_cast<char16_t>(va_arg(*args_, int));
      justify(spec, &c, 1);
    } else {
      char c = static_cast<char>(va_arg(*args_, int));
      justify(spec, &c, 1);
    }
  }

  void string(const Spec& spec) {
    size_t max = spec.precision < 0 ? SIZE_MAX : static_cast<size_t>(spec.precision);
    if (wide_argument(spec)) {
      const char16_t* s = va_arg(*args_, const char16_t*);
      if (s == nullptr) s = u"(null)";
      size_t n = 0;
      while (n < max && s[n] != 0) ++n;
      justify(spec, s, n);
    } else {
      const char* s = va_arg(*args_, const char*);
      if (s == nullptr) s = "(null)";
      size_t n = 0;
      while (n < max && s[n] != 0) ++n;
      justify(spec, s, n);
    }
  }

  // Pads and writes text of either width, converting through the ANSI code page when the
  // argument's width differs from the format's.
  template <typename Unit>
  void justify(const Spec& spec, const Unit* s, size_t n) {
    if constexpr (std::is_same<Unit, Ch>::value) {
      pad_around(spec, s, n);
    } else {
      // Windows-1252 maps one unit to one unit either way. The converted copy may hold a
      // secret, so it is wiped before it is freed.
      std::basic_string<Ch> converted(n, Ch(0));
      int count = static_cast<int>(std::min<size_t>(n, INT_MAX));
      int written = 0;
      if (count > 0) {
        if constexpr (kWide)
          written = MultiByteToWideChar(CP_ACP, 0, s, count, converted.data(), count);
        else
          written = WideCharToMultiByte(CP_ACP, 0, s, count, converted.data(), count, nullptr, nullptr);
      }
      pad_around(spec, converted.data(), static_cast<size_t>(written));
      OPENSSL_cleanse(converted.data(), converted.size() * sizeof(Ch));
    }
  }

  void pad_around(const Spec& spec, const Ch* s, size_t n) {
    long long padding = static_cast<long long>(spec.width) - static_cast<long long>(n);
    if (!spec.left) out_.repeat(spec.zero ? '0' : ' ', padding);
    out_.text(s, n);
    if (spec.left) out_.repeat(' ', padding);
  }

  // Floating point goes through the C library, one conversion at a time; long double is
  // double on Windows, so 'L' reads a double too.
  void floating(const Spec& spec) {
    double value = va_arg(*args_, double);
    char piece[16];
    int k = 0;
    piece[k++] = '%';
    if (spec.left) piece[k++] = '-';
    if (spec.plus) piece[k++] = '+';
    if (spec.space) piece[k++] = ' ';
    if (spec.alternate) piece[k++] = '#';
    if (spec.zero) piece[k++] = '0';
    piece[k++] = '*';
    piece[k++] = '.';
    piece[k++] = '*';
    piece[k++] = spec.conversion;
    piece[k] = 0;
    int precision = spec.precision < 0 ? 6 : spec.precision;
    int needed = std::snprintf(nullptr, 0, piece, spec.width, precision, value);
    if (needed <= 0) return;
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::snprintf(&text[0], text.size(), piece, spec.width, precision, value);
    out_.text(text.data(), static_cast<size_t>(needed));
  }

  Writer<Ch> out_;
  va_list* args_;
};

template <typename Ch>
int format_into(Ch* buffer, size_t size, const Ch* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int result = Formatter<Ch>(buffer, size, &copy).run(format);
  va_end(copy);
  return result;
}

template <typename Ch>
std::basic_string<Ch> format_whole(const Ch* format, va_list args) {
  if (format == nullptr) return {};
  int needed = format_into<Ch>(nullptr, 0, format, args);
  if (needed < 0) return {};
  std::basic_string<Ch> text(static_cast<size_t>(needed) + 1, Ch(0));
  format_into<Ch>(&text[0], text.size(), format, args);
  text.resize(static_cast<size_t>(needed));
  return text;
}

}  // namespace

extern "C" int zph_vsnwprintf(WCHAR* buffer, size_t size, const WCHAR* format, va_list args) {
  return format_into<char16_t>(buffer, size, format, args);
}

extern "C" int zph_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  return format_into<char>(buffer, size, format, args);
}

extern "C" int zph_snwprintf(WCHAR* buffer, size_t size, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  int result = zph_vsnwprintf(buffer, size, format, args);
  va_end(args);
  return result;
}

extern "C" int zph_snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = zph_vsnprintf(buffer, size, format, args);
  va_end(args);
  return result;
}

namespace zph::platform {

std::u16string vformat(const WCHAR* format, va_list args) { return format_whole(format, args); }

std::string vformat(const char* format, va_list args) { return format_whole(format, args); }

std::u16string format(const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string text = vformat(format, args);
  va_end(args);
  return text;
}

std::string format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

}  // namespace zph::platform
