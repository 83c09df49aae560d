#include "user/User.h"

#include "base/Exceptions.h"
#include "framework/QL_trace.h"
#include "proto/KeyProtocolBuffer.pb.h"

namespace vyr::zph::user {

namespace {

// The GUID of the first key marked as the user's own; empty when the wrapped keys do not
// parse or hold none.
std::u16string userKeyGuidIn(const std::string& wrappedKeys) {
  if (wrappedKeys.empty()) return {};
  com::varnok::zph::protocolBuffers::Keys keys;
  if (!keys.ParseFromString(wrappedKeys)) return {};
  for (const auto& key : keys.key()) {
    if (!key.has_userkey() || !key.userkey()) continue;
    std::u16string guid;
    for (char byte : key.guid()) guid.push_back(static_cast<unsigned char>(byte));
    // The server may send the GUID braced already.
    if (guid.size() >= 2 && guid.front() == u'{' && guid.back() == u'}') return guid;
    return u"{" + guid + u"}";
  }
  return {};
}

}  // namespace

int User::countKeyAssignments(int tokenType) const {
  int count = 0;
  for (const auto& entry : keyAssignments)
    if (entry.second.TokenType == tokenType) ++count;
  return count;
}

std::u16string User::personalKeyGuid() const {
  for (const auto& token : smartcards) {
    std::u16string guid = userKeyGuidIn(token.WrappedKeys);
    if (!guid.empty()) return guid;
  }
  for (const auto& token : passwords) {
    std::u16string guid = userKeyGuidIn(token.WrappedKeys);
    if (!guid.empty()) return guid;
  }
  for (const auto& token : osTokens) {
    std::u16string guid = userKeyGuidIn(token.WrappedKeys);
    if (!guid.empty()) return guid;
  }
  throw NoSuchKeyAssignment("User Personal key not found", ZPH_FILE, __LINE__);
}

std::vector<KeyAssignment> User::keyAssignmentsFor(const std::u16string& keyGuid) const {
  QL_trace(u"vyr::zph::user::User::keyAssignmentsFor", 0);
  std::u16string guid = keyGuid == kPersonalKeyGuid ? personalKeyGuid() : keyGuid;
  std::vector<KeyAssignment> found;
  auto range = keyAssignments.equal_range(guid);
  for (auto it = range.first; it != range.second; ++it) found.push_back(it->second);
  if (found.empty()) throw NoSuchKeyAssignment("Key not found", ZPH_FILE, __LINE__);
  return found;
}

std::u16string User::getLogonName() const {
  return UserInternalNetBiosServerID + u"\\" + SamAccountName;
}

}  // namespace vyr::zph::user
