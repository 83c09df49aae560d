// One smartcard token row of the user database with a copy of its certificate row.
#pragma once

#include <cstdint>
#include <string>

#include "user/Certificate.h"
#include "user/DAOInstance.h"

namespace vyr::zph::user {

class SmartcardPki : public VersionedRecord {
 public:
  int32_t AutoId = 0;
  // A serialised SmartcardPKIData message.
  std::string AuthData;
  std::string RecoveryData;
  int32_t FailedAttempts = 0;
  int32_t State = 0;
  bool Timeout = false;
  int32_t TimeoutPeriod = 0;
  std::u16string DirectoryId;
  std::string WrappedKeys;
  std::string RWrappedKeys;
  int32_t CertId = 0;
  // Bit 0: the user must change the PIN.
  int32_t UserAction = 0;
  // The row CertId names, loaded with the token.
  Certificate certificate;
};

}  // namespace vyr::zph::user
