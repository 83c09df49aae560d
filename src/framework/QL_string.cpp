/*
 * Stores each string as a heap copy of wide text plus an optional narrow copy, and converts it to
 * and from ANSI, Base64 and printf-style output. New wide texts usually come from new_wide and are
 * installed by adopt, which releases the old text last, so a source may point into the string
 * being changed. Lengths are not stored but found from the terminator, so both copies must stay
 * zero-terminated. Null and "" are kept apart in copies and comparisons. Conversions go through
 * buffers that are wiped on every way out.
 */
#include "framework/QL_string.h"

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "framework/QL_load_string.h"
#include "platform/codepage.h"
#include "platform/format.h"
#include "platform/text.h"

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a Base64 character, -1 for anything outside the alphabet.
int base64_value(WCHAR c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  return -1;
}

// Copies exactly length units and adds the terminator, so the source need not be terminated. With
// length 0 the source is not read. The result must be released through free_wide, which matches
// the new[] here.
WCHAR* new_wide(const WCHAR* text, size_t length) {
  WCHAR* copy = new WCHAR[length + 1];
  if (length > 0) std::memcpy(copy, text, length * sizeof(WCHAR));
  copy[length] = 0;
  return copy;
}

WCHAR* empty_wide() { return new_wide(u"", 0); }

// Takes the pointer by reference and sets it to null, so freeing the same member twice does
// nothing. The wipe must come before delete[], and OPENSSL_cleanse is used because a compiler may
// drop a plain memset on memory about to be freed.
void free_wide(WCHAR*& text) {
  if (text == nullptr) return;
  OPENSSL_cleanse(text, (wcslen(text) + 1) * sizeof(WCHAR));
  delete[] text;
  text = nullptr;
}

void free_narrow(char*& text) {
  if (text == nullptr) return;
  OPENSSL_cleanse(text, std::strlen(text) + 1);
  delete[] text;
  text = nullptr;
}

// A vector of secret-bearing units that is zero-filled when it goes.
template <typename Unit>
struct WipedBuffer {
  std::vector<Unit> units;
  // The vector gets its final size here. Growing it later could move the units and free the old
  // block without wiping it.
  explicit WipedBuffer(size_t size) : units(size) {}
  ~WipedBuffer() {
    if (!units.empty()) OPENSSL_cleanse(units.data(), units.size() * sizeof(Unit));
  }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
};

// Formats into a buffer of 4096 units, doubled until the whole text fits. Null when the
// format is malformed.
template <typename Unit, typename Formatter>
WCHAR* format_to_new(const Unit* format, va_list args, Formatter formatter,
                     WCHAR* (*to_wide)(const Unit*, size_t)) {
  size_t size = 4096;
  for (;;) {
    // A fresh buffer for each size, so a too small attempt is wiped before the next one starts.
    WipedBuffer<Unit> buffer(size);
    va_list pass;
    // Formatting uses up a va_list, so each attempt works on its own copy and args stays usable
    // for a retry.
    va_copy(pass, args);
    int needed = formatter(buffer.units.data(), size, format, pass);
    va_end(pass);
    if (needed < 0) return nullptr;
    // The result does not count the terminator, hence the strict comparison: a text of 4095 units
    // fits in 4096, while one of 4096 needs a second pass with 8192.
    if (static_cast<size_t>(needed) < size) return to_wide(buffer.units.data(), needed);
    while (size <= static_cast<size_t>(needed)) size *= 2;
  }
}

// Declared ahead because QL_ansi_to_wide calls it before its definition below.
WCHAR* ansi_to_wide_n(const char* ansi, size_t length);

// Gives the wide formatter the same converter signature that ansi_to_wide_n gives the narrow one.
WCHAR* wide_copy_n(const WCHAR* text, size_t length) { return new_wide(text, length); }

}  // namespace

// ANSI text to a new wide text (CP_ACP). Only a null input gives null.
WCHAR* QL_ansi_to_wide(const char* ansi) {
  if (ansi == nullptr) return nullptr;
  return ansi_to_wide_n(ansi, std::strlen(ansi));
}

namespace {

// Asks for the size first, then converts. Empty input is answered early because
// MultiByteToWideChar treats a length of 0 as an error. A failed conversion gives "", not null, so
// callers can keep null for a null input. With an explicit length the API adds no terminator;
// new_wide does.
WCHAR* bytes_to_wide(UINT code_page, const char* bytes, size_t length) {
  if (length == 0) return empty_wide();
  int needed = MultiByteToWideChar(code_page, 0, bytes, static_cast<int>(length), nullptr, 0);
  if (needed <= 0) return empty_wide();
  WipedBuffer<WCHAR> converted(static_cast<size_t>(needed));
  int written = MultiByteToWideChar(code_page, 0, bytes, static_cast<int>(length),
                                    converted.units.data(), needed);
  if (written <= 0) return empty_wide();
  return new_wide(converted.units.data(), static_cast<size_t>(written));
}

WCHAR* ansi_to_wide_n(const char* ansi, size_t length) { return bytes_to_wide(CP_ACP, ansi, length); }

}  // namespace

WCHAR* QL_dup_string(const WCHAR* text) {
  return text == nullptr ? nullptr : new_wide(text, wcslen(text));
}

void QL_free_string(WCHAR* text) { free_wide(text); }

void QL_free_bytes(uint8_t* bytes, unsigned length) {
  if (bytes == nullptr) return;
  OPENSSL_cleanse(bytes, length);
  delete[] bytes;
}

QL_string::QL_string() : m_wide(empty_wide()) {}

QL_string::QL_string(const WCHAR* text) : m_wide(QL_dup_string(text)) {}

QL_string::QL_string(const QL_string& other) : m_wide(QL_dup_string(other.m_wide)) {}

// Takes both pointers and nulls them in the source, so that only one object frees them.
QL_string::QL_string(QL_string&& other) noexcept : m_wide(other.m_wide), m_narrow(other.m_narrow) {
  other.m_wide = nullptr;
  other.m_narrow = nullptr;
}

QL_string::QL_string(const QL_string* other)
    : m_wide(other == nullptr ? nullptr : QL_dup_string(other->m_wide)) {}

QL_string::QL_string(const char* ansi) : m_wide(QL_ansi_to_wide(ansi)) {}

QL_string::QL_string(uint64_t value, int mode) {
  if (mode == 0) {
    // Resource ids are 32-bit; a larger value names no resource.
    if (value <= 0xFFFFFFFFu) m_wide = QL_load_string(static_cast<unsigned>(value));
  } else if (mode == 1) {
    // Decimal digits are ASCII, so widening each char by a cast gives the right UTF-16 unit.
    std::string digits = std::to_string(value);
    m_wide = new WCHAR[digits.size() + 1];
    for (size_t i = 0; i < digits.size(); ++i) m_wide[i] = static_cast<WCHAR>(digits[i]);
    m_wide[digits.size()] = 0;
  }
}

QL_string::QL_string(const uint8_t* bytes, unsigned count, int mode) {
  // On this return the wide text stays null. A null pointer with a count of 0 passes and gives "".
  if (mode != 0 || (bytes == nullptr && count > 0)) return;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  size_t length = (static_cast<size_t>(count) + 2) / 3 * 4;
  m_wide = new WCHAR[length + 1];
  size_t o = 0;
  for (size_t i = 0; i < count; i += 3) {
    // Packs up to three bytes into 24 bits and cuts them into four 6-bit indexes. The single byte
    // 0x41 gives the indexes 16 and 16 and then two pads, "QQ==".
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < count) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < count) group |= bytes[i + 2];
    m_wide[o++] = static_cast<WCHAR>(kBase64Alphabet[(group >> 18) & 63]);
    m_wide[o++] = static_cast<WCHAR>(kBase64Alphabet[(group >> 12) & 63]);
    m_wide[o++] = i + 1 < count ? static_cast<WCHAR>(kBase64Alphabet[(group >> 6) & 63]) : u'=';
    m_wide[o++] = i + 2 < count ? static_cast<WCHAR>(kBase64Alphabet[group & 63]) : u'=';
    OPENSSL_cleanse(&group, sizeof(group));
  }
  m_wide[o] = 0;
}

QL_string::~QL_string() {
  free_wide(m_wide);
  free_narrow(m_narrow);
}

// The returned pointer belongs to the string and dies with the next to_ansi, set_ansi or clear, a
// move, or the string itself. A null wide text gives null, a failed conversion "".
const char* QL_string::to_ansi() {
  free_narrow(m_narrow);
  if (m_wide == nullptr) return nullptr;
  // The length of -1 makes the API convert up to and including the terminator, so needed already
  // has room for it.
  int needed = WideCharToMultiByte(CP_ACP, 0, m_wide, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) {
    m_narrow = new char[1]{0};
    return m_narrow;
  }
  char* narrow = new char[static_cast<size_t>(needed)];
  if (WideCharToMultiByte(CP_ACP, 0, m_wide, -1, narrow, needed, nullptr, nullptr) <= 0)
    narrow[0] = 0;
  narrow[needed - 1] = 0;
  m_narrow = narrow;
  return m_narrow;
}

void QL_string::set_ansi(const char* ansi) {
  // Copy first: ansi may be the narrow copy itself.
  char* copy = nullptr;
  if (ansi != nullptr) {
    size_t length = std::strlen(ansi);
    copy = new char[length + 1];
    std::memcpy(copy, ansi, length + 1);
  }
  free_narrow(m_narrow);
  m_narrow = copy;
}

void QL_string::assign(const WCHAR* text) { adopt(QL_dup_string(text)); }

void QL_string::adopt(WCHAR* text) {
  // The old text is freed only after the new one exists, so text may point into it.
  WCHAR* old = m_wide;
  m_wide = text;
  free_wide(old);
}

// Assigning the string's own text is skipped, and a pointer into its middle still works because
// assign copies before it frees.
QL_string& QL_string::operator=(const WCHAR* text) {
  if (text == nullptr) {
    free_wide(m_wide);
  } else if (text != m_wide) {
    assign(text);
  }
  return *this;
}

QL_string& QL_string::operator=(const QL_string& other) {
  if (this != &other) assign(other.m_wide);
  return *this;
}

QL_string& QL_string::operator=(QL_string&& other) noexcept {
  if (this != &other) {
    free_wide(m_wide);
    free_narrow(m_narrow);
    m_wide = other.m_wide;
    m_narrow = other.m_narrow;
    other.m_wide = nullptr;
    other.m_narrow = nullptr;
  }
  return *this;
}

void QL_string::clear() {
  adopt(empty_wide());
  free_narrow(m_narrow);
  m_narrow = new char[1]{0};
}

// Builds the joined text before adopt frees the old one, so a string can be appended to itself. A
// null string counts as empty here, so appending "" to it turns null into "".
QL_string& QL_string::append(const WCHAR* text) {
  if (text == nullptr) return *this;
  size_t own = m_wide == nullptr ? 0 : wcslen(m_wide);
  size_t added = wcslen(text);
  WCHAR* joined = new WCHAR[own + added + 1];
  if (own > 0) std::memcpy(joined, m_wide, own * sizeof(WCHAR));
  std::memcpy(joined + own, text, (added + 1) * sizeof(WCHAR));
  adopt(joined);
  return *this;
}

QL_string QL_string::operator+=(const WCHAR* text) { return append(text); }

QL_string QL_string::operator+=(const QL_string& other) { return append(other.m_wide); }

QL_string QL_string::operator+(const WCHAR* text) const {
  QL_string result(m_wide == nullptr ? u"" : m_wide);
  result.append(text);
  return result;
}

int QL_string::length() const { return m_wide == nullptr ? 0 : static_cast<int>(wcslen(m_wide)); }

bool QL_string::is_empty() const { return m_wide == nullptr || m_wide[0] == 0; }

// Null equals only null, so a null text and "" differ. The pointer comparison gives this when at
// least one side is null.
bool QL_string::equals(const WCHAR* text) const {
  if (m_wide == nullptr || text == nullptr) return m_wide == text;
  return wcscmp(m_wide, text) == 0;
}

bool QL_string::equals_nocase(const WCHAR* text) const {
  if (m_wide == nullptr || text == nullptr) return m_wide == text;
  return wcsicmp(m_wide, text) == 0;
}

bool QL_string::differs(const QL_string& other) const { return !equals(other.m_wide); }

bool QL_string::tail(QL_string& out, unsigned index) const {
  if (index >= static_cast<unsigned>(length())) return false;
  out.assign(m_wide + index);
  return true;
}

// With a length of 5 and a start of 3, a count of 2 passes and 3 fails. The piece is copied before
// out gives up its text, so out may be this string.
bool QL_string::substring(QL_string& out, unsigned start, unsigned count) const {
  unsigned size = static_cast<unsigned>(length());
  // Compared as count > size - start so that start + count cannot wrap.
  if (start >= size || count > size - start) return false;
  out.adopt(new_wide(m_wide + start, count));
  return true;
}

WCHAR* QL_string::dup() const { return QL_dup_string(m_wide); }

bool QL_string::base64_to_bytes(uint8_t** out, unsigned* out_length, int mode) const {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || out_length == nullptr || m_wide == nullptr || mode != 0) return false;

  // The byte count comes from what is decoded, never from the text's length alone: a '='
  // may end any group, so a count taken from the padding would not fit malformed text.
  size_t kept = 0;
  for (const WCHAR* p = m_wide; *p != 0; ++p)
    if (*p == u'=' || base64_value(*p) >= 0) ++kept;
  // Only complete groups of four are decoded, each to at most three bytes, so this is enough for
  // any input. The extra byte keeps the allocation from being empty.
  uint8_t* bytes = new uint8_t[kept / 4 * 3 + 1];
  size_t written = 0;
  int group[4];
  size_t in_group = 0;
  for (const WCHAR* p = m_wide; *p != 0; ++p) {
    // A '=' becomes -2 so that it takes a place in its group, unlike foreign characters, which are
    // skipped as -1.
    int value = *p == u'=' ? -2 : base64_value(*p);
    if (value == -1) continue;
    group[in_group++] = value;
    if (in_group < 4) continue;
    in_group = 0;
    // Counts the digits before the first '=' in the group. For "QQ==" that is 2, the bits are
    // 0x410000 and the one byte written is 0x41. Fewer than two digits hold no whole byte and
    // write nothing. Decoding goes on with the next group.
    size_t digits = 0;
    while (digits < 4 && group[digits] >= 0) ++digits;
    uint32_t bits = 0;
    for (size_t i = 0; i < digits; ++i) bits |= static_cast<uint32_t>(group[i]) << (18 - 6 * i);
    if (digits >= 2) bytes[written++] = static_cast<uint8_t>(bits >> 16);
    if (digits >= 3) bytes[written++] = static_cast<uint8_t>(bits >> 8);
    if (digits == 4) bytes[written++] = static_cast<uint8_t>(bits);
    OPENSSL_cleanse(&bits, sizeof(bits));
  }
  OPENSSL_cleanse(group, sizeof(group));
  *out = bytes;
  *out_length = static_cast<unsigned>(written);
  return true;
}

// Unlike base64_to_bytes, stops at the first character outside the alphabet and also decodes an
// unpadded last group. A null text gives "".
QL_string QL_string::base64_decode(UINT code_page) const {
  QL_string result;
  if (m_wide == nullptr) return result;
  size_t length = wcslen(m_wide);
  WipedBuffer<char> bytes(length / 4 * 3 + 3);
  size_t written = 0;
  uint32_t bits = 0;
  size_t digits = 0;
  for (const WCHAR* p = m_wide; *p != 0; ++p) {
    int value = base64_value(*p);
    if (value < 0) break;  // '=' or any foreign character ends the text
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (++digits == 4) {
      bytes.units[written++] = static_cast<char>(bits >> 16);
      bytes.units[written++] = static_cast<char>(bits >> 8);
      bytes.units[written++] = static_cast<char>(bits);
      bits = 0;
      digits = 0;
    }
  }
  // Two leftover digits hold 12 bits, of which the low 4 are filler: "QQ" gives 1040, and 1040 >>
  // 4 is 65, 'A'. Three hold 18 bits, two bytes and 2 filler bits. A single digit is dropped.
  if (digits == 2) {
    bytes.units[written++] = static_cast<char>(bits >> 4);
  } else if (digits == 3) {
    bytes.units[written++] = static_cast<char>(bits >> 10);
    bytes.units[written++] = static_cast<char>(bits >> 2);
  }
  OPENSSL_cleanse(&bits, sizeof(bits));
  result.adopt(bytes_to_wide(code_page, bytes.units.data(), written));
  return result;
}

QL_stringf::QL_stringf(const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  WCHAR* text = format_to_new(format, args, zph_vsnprintf, ansi_to_wide_n);
  va_end(args);
  // A malformed format gives "" instead of null.
  adopt(text != nullptr ? text : empty_wide());
}

QL_stringf::QL_stringf(const WCHAR* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  WCHAR* text = format_to_new(format, args, zph_vsnwprintf, wide_copy_n);
  va_end(args);
  adopt(text != nullptr ? text : empty_wide());
}
