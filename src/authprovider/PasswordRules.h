// The composition tests a new password must pass, on UTF-16 code units. Comparisons are exact
// by code unit. Classes of code units outside ASCII come from one fixed classification (the
// C.UTF-8 wide-character tables), never from the locale the process happens to run under, so
// every machine accepts and refuses the same passwords.
#pragma once

#include <cstddef>
#include <string>

namespace vyr::zph::authprovider {

struct CharacterClassCounts {
  unsigned alphabetic = 0;
  unsigned digits = 0;
  unsigned upperCase = 0;
  unsigned lowerCase = 0;
  unsigned special = 0;
};

// The number of code units in s is at least n.
bool hasMinimumLength(const std::u16string& s, unsigned n);
// Special: punctuation; digit: decimal digit; alphabetic letters also count as upper or lower
// case by their case. A code unit may count in several classes.
CharacterClassCounts countCharacterClasses(const std::u16string& s);
// The same code units with the same counts, in any order.
bool isAnagram(const std::u16string& a, const std::u16string& b);
// Reads the same backwards; "" and a single code unit are palindromes.
bool isPalindrome(const std::u16string& s);
// a without its trailing run of ASCII digits (all of a when that run is all of a) begins b,
// and the rest of b is empty or ASCII digits only.
bool isSameExceptTrailingDigits(const std::u16string& a, const std::u16string& b);
// longer is at most 3 code units longer than shorter and holds it somewhere.
bool isNearSubstring(const std::u16string& shorter, const std::u16string& longer);
// A trailing-digit variant either way, or the shorter nearly fills the longer.
bool isPasswordSequence(const std::u16string& fresh, const std::u16string& old);
// By code unit, each lowered by the same fixed tables.
bool equalsIgnoringCase(const std::u16string& a, const std::u16string& b);

// The fixed classification behind countCharacterClasses.
bool isAlphabeticUnit(char16_t c);
bool isDigitUnit(char16_t c);
bool isUpperCaseUnit(char16_t c);
bool isLowerCaseUnit(char16_t c);
bool isPunctuationUnit(char16_t c);
// The code unit's upper case by the same tables; itself when it has none in one code unit.
char16_t upperCaseOf(char16_t c);

}  // namespace vyr::zph::authprovider
