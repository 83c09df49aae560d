/*
 * Classifies UTF-16 code units and tests whether two passwords are too much alike. Classes and
 * case come from one shared set of C.UTF-8 tables with a fallback to ASCII, so the process locale
 * plays no part. The comparisons work unit by unit and, except for equalsIgnoringCase, respect
 * case; isPasswordSequence joins the trailing-digit and substring tests into one answer.
 */
#include "authprovider/PasswordRules.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "framework/QL_trace.h"

namespace vyr::zph::authprovider {

namespace {

constexpr size_t kNearSubstringSlack = 3;

// The C.UTF-8 tables, made once and kept for the process. Without them (a C library that
// lacks the locale) only ASCII is classified, by the same rules: still one answer per code
// unit whatever the process's own locale.
class FixedClassification {
 public:
  static const FixedClassification& instance() {
    static const FixedClassification classification;
    return classification;
  }
  bool alpha(char16_t c) const { return test(c, &iswalpha_l, &asciiAlpha); }
  bool digit(char16_t c) const { return test(c, &iswdigit_l, &asciiDigit); }
  bool upper(char16_t c) const { return test(c, &iswupper_l, &asciiUpper); }
  bool lower(char16_t c) const { return test(c, &iswlower_l, &asciiLower); }
  bool punct(char16_t c) const { return test(c, &iswpunct_l, &asciiPunct); }
  // ASCII letters move by 32, so 97 (a) becomes 65 (A). A surrogate half, or a result above 0xFFFF
  // that would not fit one unit, comes back unchanged, so text keeps its length.
  char16_t upperOf(char16_t c) const {
    if (c < 0x80 || m_locale == nullptr) return asciiLower(c) ? static_cast<char16_t>(c - 32) : c;
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    const wint_t raised = towupper_l(static_cast<wint_t>(c), m_locale);
    return raised <= 0xFFFF ? static_cast<char16_t>(raised) : c;
  }
  char16_t lowerOf(char16_t c) const {
    if (c < 0x80 || m_locale == nullptr) return asciiUpper(c) ? static_cast<char16_t>(c + 32) : c;
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    const wint_t lowered = towlower_l(static_cast<wint_t>(c), m_locale);
    return lowered <= 0xFFFF ? static_cast<char16_t>(lowered) : c;
  }

 private:
  FixedClassification() : m_locale(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
    if (m_locale == nullptr)
      QL_trace_message(u"vyr::zph::authprovider::FixedClassification",
                       u"No C.UTF-8 character tables; classifying ASCII only.\n");
  }
  // freelocale must not be given a null locale, which is what a failed newlocale leaves.
  ~FixedClassification() {
    if (m_locale != nullptr) freelocale(m_locale);
  }

  using LocaleTest = int (*)(wint_t, locale_t);
  // ASCII is decided by the plain range tests even when the tables are there, so both modes agree
  // on it.
  bool test(char16_t c, LocaleTest withLocale, bool (*ascii)(char16_t)) const {
    if (c < 0x80 || m_locale == nullptr) return ascii(c);
    // Surrogate halves are not characters and fall in no class.
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    return withLocale(static_cast<wint_t>(c), m_locale) != 0;
  }
  static bool asciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
  static bool asciiUpper(char16_t c) { return c >= u'A' && c <= u'Z'; }
  static bool asciiLower(char16_t c) { return c >= u'a' && c <= u'z'; }
  static bool asciiAlpha(char16_t c) { return asciiUpper(c) || asciiLower(c); }
  static bool asciiPunct(char16_t c) {
    return (c >= u'!' && c <= u'/') || (c >= u':' && c <= u'@') || (c >= u'[' && c <= u'`') ||
           (c >= u'{' && c <= u'~');
  }

  locale_t m_locale;
};

bool isAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool allAsciiDigits(std::u16string::const_iterator first, std::u16string::const_iterator last) {
  return std::all_of(first, last, isAsciiDigit);
}

}  // namespace

bool isAlphabeticUnit(char16_t c) { return FixedClassification::instance().alpha(c); }
bool isDigitUnit(char16_t c) { return FixedClassification::instance().digit(c); }
bool isUpperCaseUnit(char16_t c) { return FixedClassification::instance().upper(c); }
bool isLowerCaseUnit(char16_t c) { return FixedClassification::instance().lower(c); }
bool isPunctuationUnit(char16_t c) { return FixedClassification::instance().punct(c); }
char16_t upperCaseOf(char16_t c) { return FixedClassification::instance().upperOf(c); }

bool equalsIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  const FixedClassification& classes = FixedClassification::instance();
  for (size_t i = 0; i < a.size(); ++i)
    if (classes.lowerOf(a[i]) != classes.lowerOf(b[i])) return false;
  return true;
}

// Counts UTF-16 units, so a character stored as a surrogate pair counts as 2.
bool hasMinimumLength(const std::u16string& s, unsigned n) { return s.size() >= n; }

// "Ab1!" gives 2 alphabetic, 1 lower, 1 upper, 1 digit and 1 special; a space raises none. Case is
// counted only for alphabetic units.
CharacterClassCounts countCharacterClasses(const std::u16string& s) {
  CharacterClassCounts counts;
  for (char16_t c : s) {
    if (isPunctuationUnit(c)) ++counts.special;
    if (isDigitUnit(c)) ++counts.digits;
    if (isAlphabeticUnit(c)) {
      ++counts.alphabetic;
      if (isLowerCaseUnit(c)) ++counts.lowerCase;
      if (isUpperCaseUnit(c)) ++counts.upperCase;
    }
  }
  return counts;
}

bool isAnagram(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  std::u16string sortedA = a;
  std::u16string sortedB = b;
  std::sort(sortedA.begin(), sortedA.end());
  std::sort(sortedB.begin(), sortedB.end());
  // Compared before the wipe, after which two texts of equal length would match.
  const bool same = sortedA == sortedB;
  // The copies hold password text.
  std::fill(sortedA.begin(), sortedA.end(), u'\0');
  std::fill(sortedB.begin(), sortedB.end(), u'\0');
  return same;
}

bool isPalindrome(const std::u16string& s) { return std::equal(s.begin(), s.end(), s.rbegin()); }

// Strips the trailing digits of a and asks whether b is that prefix followed by digits only or by
// nothing. For a = "pass12" the prefix is "pass", so "pass7" and "pass" match and "pass7x" does
// not.
bool isSameExceptTrailingDigits(const std::u16string& a, const std::u16string& b) {
  size_t prefix = a.size();
  while (prefix > 0 && isAsciiDigit(a[prefix - 1])) --prefix;
  // Without this, "1234" would leave an empty prefix and match any run of digits, such as "99"; as
  // it is, it matches "12345" but not "1299".
  if (prefix == 0) prefix = a.size();  // digits only: the whole text is the prefix
  if (b.size() < prefix || b.compare(0, prefix, a, 0, prefix) != 0) return false;
  return allAsciiDigits(b.begin() + static_cast<std::ptrdiff_t>(prefix), b.end());
}

// The first test also keeps the unsigned subtraction from wrapping. "hello" lies in "xhello!!"
// with 8 - 5 = 3 extra units and matches; with a fourth extra unit it would not.
bool isNearSubstring(const std::u16string& shorter, const std::u16string& longer) {
  if (longer.size() < shorter.size() || longer.size() - shorter.size() > kNearSubstringSlack)
    return false;
  return longer.find(shorter) != std::u16string::npos;
}

// The digit test runs both ways because a digits-only text is kept whole as the prefix: "1234"
// matches "123456", but not the reverse. Equal passwords count as a sequence too.
bool isPasswordSequence(const std::u16string& fresh, const std::u16string& old) {
  if (isSameExceptTrailingDigits(fresh, old) || isSameExceptTrailingDigits(old, fresh)) return true;
  return fresh.size() < old.size() ? isNearSubstring(fresh, old) : isNearSubstring(old, fresh);
}

}  // namespace vyr::zph::authprovider
