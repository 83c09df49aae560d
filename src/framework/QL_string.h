// The framework's string: a wide (UTF-16) text with a narrow copy in the ANSI code page made
// on demand. Null and "" are different states. Secrets pass through it (passwords, PINs, key
// material in Base64), so every text it gives up is zero-filled before it is freed.
#pragma once

#include <cstdint>

#include "framework/QL_types.h"
#include "platform/win32.h"

class QL_string : public QL_types {
 public:
  QL_string();  // ""
  QL_string(const WCHAR* text);  // null gives a null text
  QL_string(const QL_string& other);
  QL_string(QL_string&& other) noexcept;  // leaves other null
  explicit QL_string(const QL_string* other);
  // ANSI text, converted with the ANSI code page.
  explicit QL_string(const char* ansi);
  // mode 0: the string resource with that id; 1: the value in decimal; other modes: null.
  QL_string(uint64_t value, int mode);
  // mode 0: the Base64 text of the bytes (no line breaks); other modes: null.
  QL_string(const uint8_t* bytes, unsigned count, int mode);
  virtual ~QL_string();

  const WCHAR* wstr() const { return m_wide; }
  // The narrow copy, converted again from the wide text at each call.
  const char* to_ansi();
  void set_ansi(const char* ansi);

  void assign(const WCHAR* text);
  // Null frees the wide text and keeps the narrow copy.
  QL_string& operator=(const WCHAR* text);
  QL_string& operator=(const QL_string& other);
  QL_string& operator=(QL_string&& other) noexcept;
  void clear();  // both texts become ""

  QL_string& append(const WCHAR* text);
  QL_string operator+=(const WCHAR* text);
  QL_string operator+=(const QL_string& other);
  QL_string operator+(const WCHAR* text) const;

  int length() const;
  bool is_empty() const;
  bool equals(const WCHAR* text) const;
  bool equals_nocase(const WCHAR* text) const;
  virtual bool differs(const QL_string& other) const;

  // False (out unchanged) when index is not below the length.
  bool tail(QL_string& out, unsigned index) const;
  // False (out unchanged) unless start is below the length and count fits after it.
  bool substring(QL_string& out, unsigned start, unsigned count) const;
  WCHAR* dup() const;  // freed with QL_free_string

  // Decodes the text as Base64 (characters outside the alphabet dropped). The bytes are
  // freed with QL_free_bytes. False for a null text or a non-zero mode.
  bool base64_to_bytes(uint8_t** out, unsigned* out_length, int mode) const;
  // Decodes Base64 up to the first '=' or foreign character and reads the bytes as text in
  // the given code page.
  QL_string base64_decode(UINT code_page) const;

 protected:
  // Takes ownership of a text allocated as QL_dup_string allocates.
  void adopt(WCHAR* text);

 private:
  WCHAR* m_wide = nullptr;
  char* m_narrow = nullptr;
};

// A QL_string from a printf-style format (Windows conventions: in a wide format %s is wide
// and %S narrow, the reverse in a narrow one). The whole text is always produced.
class QL_stringf : public QL_string {
 public:
  explicit QL_stringf(const char* format, ...);
  explicit QL_stringf(const WCHAR* format, ...);  // a null format gives ""
};

// A new heap copy (null for null); freed with QL_free_string.
WCHAR* QL_dup_string(const WCHAR* text);
// Zero-fills and frees a text from QL_dup_string, QL_string::dup or QL_load_string.
void QL_free_string(WCHAR* text);
// Zero-fills and frees bytes from QL_string::base64_to_bytes.
void QL_free_bytes(uint8_t* bytes, unsigned length);
