// Account names and distinguished names as the system compares them ignoring case: each code
// unit by its upper case from the fixed character tables (see PasswordRules), so every
// machine finds the same names equal whatever locale its process runs under.
#pragma once

#include <string>

namespace vyr::zph::authprovider {

// Equal lengths, and every code unit equal once both are upper-cased.
bool namesEqualIgnoringCase(const std::u16string& a, const std::u16string& b);

}  // namespace vyr::zph::authprovider
