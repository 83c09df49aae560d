// How a user is looked up in the user database and by the server, and the rule that turns a
// text a user typed or a card holds into such a hint.
#pragma once

#include <cstdint>
#include <string>

namespace vyr::zph::authprovider {

enum HintType : int32_t {
  // NetBIOS domain, "\", account name.
  Hint_Name = 1,
  // A directory distinguished name.
  Hint_UserDN = 2,
  // The user's directory id.
  Hint_UUID = 3,
  // A mail address.
  Hint_Email = 4,
};

// "Hint_Name" ... "Hint_Email", "unknown" for any other value.
const char16_t* hintTypeName(int type);

// Exactly one '@' is a mail address; else any distinguished-name keyword ("CN=", "OU=", ...)
// makes a distinguished name; else a logon name. Never Hint_UUID.
HintType classifyHint(const std::u16string& text);

struct UserHint {
  UserHint() = default;
  UserHint(HintType type, std::u16string value) : type(type), value(std::move(value)) {}
  // Classified as classifyHint; a distinguished name or mail address written after a domain
  // and a backslash keeps only what follows the first backslash.
  static UserHint fromText(const std::u16string& text);

  HintType type = Hint_Name;
  std::u16string value;
};

}  // namespace vyr::zph::authprovider
