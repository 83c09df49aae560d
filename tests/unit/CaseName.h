// Names a table's case after its description, for the name generator of
// INSTANTIATE_TEST_SUITE_P: "root without children" becomes RootWithoutChildren. Only letters
// and digits are kept, each word starting upper-case, so the name is a valid test name that
// stays the same from build to build.
#pragma once

#include <cctype>
#include <string>

namespace zph::test {

inline std::string caseName(const char* description) {
  std::string name;
  bool wordStart = true;
  for (const char* p = description; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isalnum(c) == 0) {
      wordStart = true;
      continue;
    }
    name += wordStart ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
    wordStart = false;
  }
  return name;
}

}  // namespace zph::test
