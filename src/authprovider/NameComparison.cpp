#include "authprovider/NameComparison.h"

#include "authprovider/PasswordRules.h"

namespace vyr::zph::authprovider {

bool namesEqualIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upperCaseOf(a[i]) != upperCaseOf(b[i])) return false;
  return true;
}

}  // namespace vyr::zph::authprovider
