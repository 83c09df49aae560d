// SID texts the provider and the controller name their objects and vault queries with.
#pragma once

#include <string>

namespace vyr::zph::authprovider {

// The process token's user SID as text ("S-1-5-21-..."); "" when there is none.
std::u16string processUserSidText();
// The SID text of an account name ("DOMAIN\user"); "" when it is not known.
std::u16string accountSidText(const std::u16string& account);

}  // namespace vyr::zph::authprovider
