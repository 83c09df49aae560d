// Loads and stores single ZPHSmartcardPKIToken rows together with the token's certificate.
#pragma once

#include <cstdint>
#include <memory>

#include "db/DbConnection.h"
#include "user/DaoSupport.h"

namespace vyr::zph::user {

class SmartcardPkiDAO {
 public:
  virtual ~SmartcardPkiDAO();
  virtual void setConnection(std::shared_ptr<db::DbConnection> connection);
  // NoSuchSmartcardPkiToken when there is no row with that AutoId, NoSuchCertificate when
  // the row names a certificate that is not stored.
  virtual void load(DAOInstance& record, int32_t autoId);
  // Inserts or updates the row and, with withCertificate, the embedded certificate's row;
  // the token's TStamp becomes the stamp written for it.
  virtual void store(DAOInstance& record, bool withCertificate);

 private:
  DaoConnection m_connection;
};

}  // namespace vyr::zph::user
