// Wide-text helpers with the Windows C runtime's names and semantics over UTF-16 (char16_t).
// They overload the C library's wchar_t functions, whose wchar_t is 4 bytes here.
#pragma once

#include <climits>
#include <cstddef>
#include <string>

#include "platform/win32.h"

inline size_t wcslen(const WCHAR* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

inline size_t wcsnlen(const WCHAR* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

inline int wcscmp(const WCHAR* a, const WCHAR* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return (*a > *b) - (*a < *b);
}

inline int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n) {
  for (; n > 0; --n, ++a, ++b) {
    if (*a != *b) return (*a > *b) - (*a < *b);
    if (*a == 0) return 0;
  }
  return 0;
}

// Folds ASCII letters only, as the Windows C runtime does in the "C" locale.
inline WCHAR towlower_ascii(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 32) : c; }
inline WCHAR towupper_ascii(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c; }

inline int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n) {
  for (; n > 0; --n, ++a, ++b) {
    WCHAR ca = towlower_ascii(*a), cb = towlower_ascii(*b);
    if (ca != cb) return (ca > cb) - (ca < cb);
    if (ca == 0) return 0;
  }
  return 0;
}

inline int _wcsicmp(const WCHAR* a, const WCHAR* b) { return _wcsnicmp(a, b, static_cast<size_t>(-1)); }
inline int wcsicmp(const WCHAR* a, const WCHAR* b) { return _wcsicmp(a, b); }

inline const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
  for (;; ++s) {
    if (*s == c) return s;
    if (*s == 0) return nullptr;
  }
}
inline WCHAR* wcschr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(s), c)); }

inline const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
  const WCHAR* found = nullptr;
  for (;; ++s) {
    if (*s == c) found = s;
    if (*s == 0) return found;
  }
}
inline WCHAR* wcsrchr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcsrchr(static_cast<const WCHAR*>(s), c)); }

inline const WCHAR* wcsstr(const WCHAR* s, const WCHAR* sub) {
  size_t n = wcslen(sub);
  if (n == 0) return s;
  for (; *s != 0; ++s)
    if (wcsncmp(s, sub, n) == 0) return s;
  return nullptr;
}

// White space as the "C" locale knows it: space, tab, LF, VT, FF, CR.
inline int iswspace(WCHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
inline int iswdigit(WCHAR c) { return c >= u'0' && c <= u'9'; }
inline int iswxdigit(WCHAR c) {
  return iswdigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Leading white space, an optional sign, decimal digits; saturates at INT_MIN/INT_MAX.
inline int _wtoi(const WCHAR* s) {
  if (s == nullptr) return 0;
  while (iswspace(*s)) ++s;
  bool negative = false;
  if (*s == u'+' || *s == u'-') negative = (*s++ == u'-');
  long long value = 0;
  for (; iswdigit(*s); ++s) {
    value = value * 10 + (*s - u'0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) return value > INT_MAX ? INT_MIN : static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}
