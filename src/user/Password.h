// One password token row of the user database.
#pragma once

#include <cstdint>
#include <string>

#include "user/DAOInstance.h"

namespace vyr::zph::user {

class Password : public VersionedRecord {
 public:
  int32_t AutoId = 0;
  // The password envelope.
  std::string Data;
  int32_t FailedAttempts = 0;
  int32_t State = 0;
  bool Timeout = false;
  int32_t TimeoutPeriod = 0;
  std::u16string DirectoryId;
  // A serialised Keys message.
  std::string WrappedKeys;
  // Bit 0: the user must change the password.
  int32_t UserAction = 0;
};

}  // namespace vyr::zph::user
