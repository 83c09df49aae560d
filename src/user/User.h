// A user known to this machine: its ZPHUsers row, its credential tokens and its key
// assignments.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "user/DAOInstance.h"
#include "user/KeyAssignment.h"
#include "user/OStoken.h"
#include "user/Password.h"
#include "user/SmartcardPki.h"

namespace vyr::zph::user {

// Stands for the user's personal key, whose real GUID the tokens' wrapped keys name.
constexpr const char16_t* kPersonalKeyGuid = u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}";

class User : public VersionedRecord {
 public:
  // Number of key assignments for that token type.
  int countKeyAssignments(int tokenType) const;
  // Copies of every assignment for the key, in map order; the personal-key GUID is first
  // resolved through the tokens. Raises NoSuchKeyAssignment when there is none.
  std::vector<KeyAssignment> keyAssignmentsFor(const std::u16string& keyGuid) const;
  // NetBIOS domain + "\" + account name.
  std::u16string getLogonName() const;

  std::u16string DirectoryId;
  std::u16string SamAccountName;
  std::u16string UserInternalNetBiosServerID;
  std::u16string UserDN;
  std::u16string Mail;
  std::u16string DisplayName;

  std::vector<Password> passwords;
  std::vector<SmartcardPki> smartcards;
  // At most one after a load.
  std::vector<OStoken> osTokens;
  // Keyed by KeyGUID; std::u16string orders by UTF-16 code unit, equal keys keep the order
  // they were inserted in.
  std::multimap<std::u16string, KeyAssignment> keyAssignments;

 private:
  std::u16string personalKeyGuid() const;
};

}  // namespace vyr::zph::user
