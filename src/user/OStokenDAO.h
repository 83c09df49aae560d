// Loads single ZPHOSToken rows and stores a user's one OS-token row.
#pragma once

#include <cstdint>
#include <memory>

#include "db/DbConnection.h"
#include "user/DaoSupport.h"

namespace vyr::zph::user {

class OStokenDAO {
 public:
  virtual ~OStokenDAO();
  virtual void setConnection(std::shared_ptr<db::DbConnection> connection);
  // NoSuchOsToken when there is no row with that AutoID.
  virtual void load(DAOInstance& record, int32_t autoId);
  // Leaves the user with this token's row only: other rows of the user are deleted, then the
  // row is inserted or updated. The record's TStamp becomes the stamp written.
  virtual void store(DAOInstance& record);

 private:
  DaoConnection m_connection;
};

}  // namespace vyr::zph::user
