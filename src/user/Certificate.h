// One certificate row of the user database.
#pragma once

#include <cstdint>
#include <string>

#include "user/DAOInstance.h"

namespace vyr::zph::user {

class Certificate : public VersionedRecord {
 public:
  int32_t CertId = 0;
  std::u16string Issuer;
  std::u16string SerialNumber;
  std::string LDAPCertData;
  // The column "Certificate": the DER bytes. A member cannot take its class's name.
  std::string CertificateDer;
  // Revocation check wanted; stored as 2 (set) or 1 (clear).
  bool CRL = false;
};

}  // namespace vyr::zph::user
