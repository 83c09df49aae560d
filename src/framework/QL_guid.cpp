/*
 * Turns a GUID or its text into a GUID with both texts ready. The constructors first set the GUID
 * part, falling back to GUID_NULL, and then call write_texts, so the texts match the value from
 * construction on. They are not written again if the GUID's fields are changed later.
 */
#include "framework/QL_guid.h"

#include <cstring>


namespace {

constexpr size_t kBracedLength = 38;
constexpr size_t kBareLength = 36;

template <typename Char>
size_t text_length(const Char* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

template <typename Char>
unsigned digit_value(Char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return 0;  // a stray character in a digit position reads as 0
}

// Parses the 8-4-4-4-12 form; false leaves the GUID untouched.
template <typename Char>
bool parse(const Char* text, GUID& out) {
  if (text == nullptr) return false;
  size_t length = text_length(text);
  size_t start;
  // The length is tested first, so the fixed positions after it lie inside the text.
  if (length == kBracedLength && text[0] == '{' && text[37] == '}' && text[9] == '-' &&
      text[14] == '-' && text[19] == '-' && text[24] == '-') {
    start = 1;
  } else if (length == kBareLength && text[8] == '-' && text[13] == '-' && text[18] == '-' &&
             text[23] == '-') {
    start = 0;
  } else {
    return false;
  }

  unsigned digits[32];
  size_t count = 0;
  for (size_t i = start; count < 32; ++i) {
    // Hyphens are skipped by their offset from the first digit: in braced text they stand at 9,
    // 14, 19 and 24, which less the start of 1 gives 8, 13, 18 and 23.
    if (i - start == 8 || i - start == 13 || i - start == 18 || i - start == 23) continue;
    digits[count++] = digit_value(text[i]);
  }
  auto read = [&digits](size_t from, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 4) | digits[from + i];
    return v;
  };
  out.Data1 = read(0, 8);
  out.Data2 = static_cast<WORD>(read(8, 4));
  out.Data3 = static_cast<WORD>(read(12, 4));
  // Two digits for each byte: Data4[0] takes digits 16 and 17, Data4[7] takes 30 and 31.
  for (size_t b = 0; b < 8; ++b) out.Data4[b] = static_cast<BYTE>(read(16 + 2 * b, 2));
  return true;
}

}  // namespace

QL_guid::QL_guid() : GUID(GUID_NULL) { write_texts(); }

QL_guid::QL_guid(const GUID& guid) : GUID(guid) { write_texts(); }

QL_guid::QL_guid(const GUID* guid) : GUID(guid != nullptr ? *guid : GUID_NULL) { write_texts(); }

QL_guid::QL_guid(const char* text) : GUID(GUID_NULL) {
  parse(text, *static_cast<GUID*>(this));
  write_texts();
}

QL_guid::QL_guid(const WCHAR* text) : GUID(GUID_NULL) {
  parse(text, *static_cast<GUID*>(this));
  write_texts();
}

void QL_guid::write_texts() {
  static const char kHex[] = "0123456789ABCDEF";
  char* p = m_narrow;
  auto put = [&p](uint32_t value, int digits) {
    // The highest digit comes first: for 4 digits the shifts are 12, 8, 4 and 0, which keeps
    // leading zeros.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *p++ = kHex[(value >> shift) & 0xF];
  };
  *p++ = '{';
  put(Data1, 8);
  *p++ = '-';
  put(Data2, 4);
  *p++ = '-';
  put(Data3, 4);
  *p++ = '-';
  put(Data4[0], 2);
  put(Data4[1], 2);
  *p++ = '-';
  for (int b = 2; b < 8; ++b) put(Data4[b], 2);
  *p++ = '}';
  *p = '\0';
  // Copies all 39 characters, the terminator included; they are plain ASCII, so widening each one
  // is enough.
  for (size_t i = 0; i < sizeof(m_narrow); ++i) m_wide[i] = static_cast<WCHAR>(m_narrow[i]);
}
