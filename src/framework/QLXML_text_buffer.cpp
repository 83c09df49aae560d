#include "framework/QLXML_text_buffer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "platform/text.h"

namespace {

WCHAR g_empty_text[1] = {0};

void wipe_and_free(WCHAR* text, size_t characters) {
  if (text == g_empty_text) return;
  OPENSSL_cleanse(text, characters * sizeof(WCHAR));
  delete[] text;
}

}  // namespace

QLXML_text_buffer::QLXML_text_buffer(size_t block)
    : m_text(g_empty_text), m_block(block == 0 ? kDefaultBlock : block) {
  reserve(0);
}

QLXML_text_buffer::QLXML_text_buffer(const WCHAR* text, size_t block) : QLXML_text_buffer(block) {
  assign(text);
}

QLXML_text_buffer::QLXML_text_buffer(QLXML_text_buffer&& other) noexcept
    : m_text(g_empty_text), m_block(other.m_block) {
  swap(other);
}

QLXML_text_buffer& QLXML_text_buffer::operator=(QLXML_text_buffer&& other) noexcept {
  if (this != &other) {
    free();
    swap(other);
  }
  return *this;
}

QLXML_text_buffer::~QLXML_text_buffer() { free(); }

void QLXML_text_buffer::swap(QLXML_text_buffer& other) noexcept {
  std::swap(m_capacity, other.m_capacity);
  std::swap(m_text, other.m_text);
  std::swap(m_block, other.m_block);
  std::swap(m_length, other.m_length);
}

void QLXML_text_buffer::reserve(size_t needed) {
  if (needed <= m_capacity && m_text != g_empty_text) return;
  if (needed > (SIZE_MAX / sizeof(WCHAR)) - 2 * m_block) throw std::bad_alloc();
  size_t capacity = (needed / m_block + 1) * m_block;
  // At least double: a parser appends a character at a time, and growing by one block
  // would copy the whole text once per block (quadratic; a few MB took minutes).
  if (m_capacity <= SIZE_MAX / sizeof(WCHAR) / 4) capacity = std::max(capacity, 2 * m_capacity);
  auto* grown = new WCHAR[capacity + 1];
  std::memcpy(grown, m_text, m_length * sizeof(WCHAR));
  grown[m_length] = 0;
  wipe_and_free(m_text, m_capacity + 1);
  m_text = grown;
  m_capacity = capacity;
}

void QLXML_text_buffer::assign(const WCHAR* text) {
  if (text == m_text) return;
  // The source may lie inside this buffer (a substring of our own text).
  if (text != nullptr && text > m_text && text <= m_text + m_length) {
    size_t count = wcslen(text);
    std::memmove(m_text, text, count * sizeof(WCHAR));
    m_text[count] = 0;
    OPENSSL_cleanse(m_text + count + 1, (m_length - count) * sizeof(WCHAR));
    m_length = count;
    return;
  }
  clear();
  append(text);
}

void QLXML_text_buffer::assign(WCHAR c) {
  clear();
  append(c);
}

void QLXML_text_buffer::append(const WCHAR* text) {
  if (text == nullptr) return;
  append(text, wcslen(text));
}

void QLXML_text_buffer::append(const WCHAR* text, size_t count) {
  if (text == nullptr || count == 0) return;
  count = wcsnlen(text, count);
  // Appending from our own text survives the growth that frees it.
  bool inside = text >= m_text && text <= m_text + m_length;
  size_t offset = inside ? static_cast<size_t>(text - m_text) : 0;
  if (count > SIZE_MAX / sizeof(WCHAR) - m_length) throw std::bad_alloc();
  reserve(m_length + count);
  if (inside) text = m_text + offset;
  std::memmove(m_text + m_length, text, count * sizeof(WCHAR));
  m_length += count;
  m_text[m_length] = 0;
}

void QLXML_text_buffer::append(WCHAR c) {
  if (c == 0) return;
  reserve(m_length + 1);
  m_text[m_length++] = c;
  m_text[m_length] = 0;
}

void QLXML_text_buffer::append(const QLXML_text_buffer& other) {
  append(other.m_text, other.m_length);
}

void QLXML_text_buffer::clear() {
  if (m_text == g_empty_text) return;
  OPENSSL_cleanse(m_text, m_length * sizeof(WCHAR));
  m_length = 0;
  m_text[0] = 0;
}

QLXML_text_buffer QLXML_text_buffer::substring(ptrdiff_t start, ptrdiff_t count) const {
  const auto length = static_cast<ptrdiff_t>(m_length);
  if (start < 0) start = 0;
  if (start > length) start = length;
  if (count < 0) count = 0;
  if (count > length - start) count = length - start;
  QLXML_text_buffer part(m_block);
  part.append(m_text + start, static_cast<size_t>(count));
  return part;
}

int QLXML_text_buffer::compare_nocase(const WCHAR* other) const {
  return _wcsicmp(m_text, other == nullptr ? u"" : other);
}

void QLXML_text_buffer::trim_trailing_space() {
  while (m_length > 0 && iswspace(m_text[m_length - 1])) m_text[--m_length] = 0;
}

void QLXML_text_buffer::free() {
  wipe_and_free(m_text, m_capacity + 1);
  m_text = g_empty_text;
  m_capacity = 0;
  m_length = 0;
}

WCHAR* QLXML_text_buffer::copy_to_heap() const {
  auto* copy = new WCHAR[m_length + 1];
  std::memcpy(copy, m_text, (m_length + 1) * sizeof(WCHAR));
  return copy;
}
