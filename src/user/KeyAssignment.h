// One key-assignment row: the user may load key KeyGUID with a token of kind TokenType.
#pragma once

#include <cstdint>
#include <string>

#include "user/DAOInstance.h"

namespace vyr::zph::user {

class KeyAssignment : public DAOInstance {
 public:
  // Key assignments have no version, time stamp or CRC: each accessor raises NotImplemented.
  std::u16string getVersion() const override;
  void setVersion(const std::u16string& version) override;
  int64_t getTStamp() const override;
  void setTStamp(int64_t stamp) override;
  int64_t getCRC() const override;
  void setCRC(int64_t crc) override;

  int32_t AutoID = 0;
  std::u16string DirectoryId;
  // Braced text form.
  std::u16string KeyGUID;
  // 1 password token, 2 smartcard token, 3 OS token.
  int32_t TokenType = 0;
  int32_t TokenMake = 0;
};

}  // namespace vyr::zph::user
