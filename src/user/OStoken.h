// The OS token row of a user.
#pragma once

#include <cstdint>
#include <string>

#include "user/DAOInstance.h"

namespace vyr::zph::user {

class OStoken : public VersionedRecord {
 public:
  int32_t AutoID = 0;
  std::u16string DirectoryId;
  // The key the server protected for this machine's key pair; empty until it answers.
  std::string Data;
  std::string WrappedKeys;
  // The key pair's private key, under the data-protection API.
  std::string KivComm;
};

}  // namespace vyr::zph::user
