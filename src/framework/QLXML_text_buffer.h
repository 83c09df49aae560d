// The XML module's growable wide text. Element texts and attribute values carry private
// keys and key secrets, so every block the buffer lets go of is wiped first.
#pragma once

#include <cstddef>

#include "platform/win32.h"

struct QLXML_text_buffer {
  // Room comes in whole blocks, and each growth at least doubles it.
  static constexpr size_t kDefaultBlock = 64;
  // The serialiser and inner_text grow in larger steps.
  static constexpr size_t kLargeBlock = 1024;

  explicit QLXML_text_buffer(size_t block = kDefaultBlock);
  // A null text counts as "".
  explicit QLXML_text_buffer(const WCHAR* text, size_t block = kDefaultBlock);
  QLXML_text_buffer(const QLXML_text_buffer&) = delete;
  QLXML_text_buffer& operator=(const QLXML_text_buffer&) = delete;
  QLXML_text_buffer(QLXML_text_buffer&& other) noexcept;
  QLXML_text_buffer& operator=(QLXML_text_buffer&& other) noexcept;
  ~QLXML_text_buffer();

  // A NUL character ends a text, so none is ever stored: appending one changes nothing.
  void assign(const WCHAR* text);
  void assign(WCHAR c);
  void append(const WCHAR* text);
  void append(const WCHAR* text, size_t count);
  void append(WCHAR c);
  void append(const QLXML_text_buffer& other);
  void clear();

  const WCHAR* text() const { return m_text; }
  size_t length() const { return m_length; }
  size_t capacity() const { return m_capacity; }
  // Start and count are clamped to 0 and to the text.
  QLXML_text_buffer substring(ptrdiff_t start, ptrdiff_t count) const;
  // The runtime's case-insensitive comparison; a null text counts as "".
  int compare_nocase(const WCHAR* other) const;
  void trim_trailing_space();
  // Wipes and releases the storage; the buffer is then empty and can be used again.
  void free();
  // A copy on the heap, for callers that free it with QL_xml_doc::free_text.
  // Throws std::bad_alloc when it cannot be made.
  WCHAR* copy_to_heap() const;
  void swap(QLXML_text_buffer& other) noexcept;

 private:
  // Makes room for `needed` characters plus the terminator.
  void reserve(size_t needed);

  size_t m_capacity = 0;  // characters, not counting the terminator
  WCHAR* m_text;          // never null; a shared empty text while nothing is allocated
  size_t m_block;
  size_t m_length = 0;
};
