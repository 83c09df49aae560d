/*
 * Sorts a user's text into a hint type and trims it. fromText takes the type from classifyHint,
 * then cuts a domain prefix off distinguished names and mail addresses; logon names keep theirs.
 */
#include "authprovider/UserHint.h"

#include "framework/QL_trace.h"

namespace vyr::zph::authprovider {

namespace {

// Attribute keywords of a distinguished name, matched anywhere and case-sensitively.
constexpr const char16_t* kDnKeywords[] = {u"CN=", u"L=",      u"ST=", u"O=",  u"OU=",
                                           u"C=",  u"STREET=", u"DC=", u"UID="};

}  // namespace

const char16_t* hintTypeName(int type) {
  switch (type) {
    case Hint_Name:
      return u"Hint_Name";
    case Hint_UserDN:
      return u"Hint_UserDN";
    case Hint_UUID:
      return u"Hint_UUID";
    case Hint_Email:
      return u"Hint_Email";
    default:
      return u"unknown";
  }
}

HintType classifyHint(const std::u16string& text) {
  QL_trace(u"vyr::zph::authprovider::classifyHint", 0);
  const size_t at = text.find(u'@');
  // The first and last '@' coincide only when there is exactly one; with two, the keywords decide.
  if (at != std::u16string::npos && at == text.rfind(u'@')) return Hint_Email;
  for (const char16_t* keyword : kDnKeywords)
    if (text.find(keyword) != std::u16string::npos) return Hint_UserDN;
  return Hint_Name;
}

UserHint UserHint::fromText(const std::u16string& text) {
  const HintType type = classifyHint(text);
  if (type == Hint_UserDN || type == Hint_Email) {
    const size_t backslash = text.find(u'\\');
    // "DOM\CN=x" has its backslash at index 3, so "CN=x" from index 4 is kept.
    if (backslash != std::u16string::npos) return UserHint(type, text.substr(backslash + 1));
  }
  return UserHint(type, text);
}

}  // namespace vyr::zph::authprovider
