// Loads and stores single ZPHCertificates rows.
#pragma once

#include <cstdint>
#include <memory>

#include "db/DbConnection.h"
#include "user/DaoSupport.h"

namespace vyr::zph::user {

class CertificateDAO {
 public:
  virtual ~CertificateDAO();
  virtual void setConnection(std::shared_ptr<db::DbConnection> connection);
  // NoSuchCertificate when there is no row with that CertId.
  virtual void load(DAOInstance& record, int32_t certId);
  // Inserts or updates the row; the record's TStamp becomes the stamp written.
  virtual void store(DAOInstance& record);

 private:
  DaoConnection m_connection;
};

}  // namespace vyr::zph::user
