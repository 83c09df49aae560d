// Loads and stores single ZPHPasswordToken rows.
#pragma once

#include <cstdint>
#include <memory>

#include "db/DbConnection.h"
#include "user/DaoSupport.h"

namespace vyr::zph::user {

class PasswordDAO {
 public:
  virtual ~PasswordDAO();
  virtual void setConnection(std::shared_ptr<db::DbConnection> connection);
  // NoSuchPasswordToken when there is no row with that AutoId.
  virtual void load(DAOInstance& record, int32_t autoId);
  // Inserts or updates the row; the record's TStamp becomes the stamp written.
  virtual void store(DAOInstance& record);

 private:
  DaoConnection m_connection;
};

}  // namespace vyr::zph::user
