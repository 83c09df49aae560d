// Loads and stores single ZPHKeyAssignments rows.
#pragma once

#include <cstdint>
#include <memory>

#include "db/DbConnection.h"
#include "user/DaoSupport.h"

namespace vyr::zph::user {

class KeyAssignmentDAO {
 public:
  virtual ~KeyAssignmentDAO();
  virtual void setConnection(std::shared_ptr<db::DbConnection> connection);
  // NoSuchKeyAssignment "Key not found" when there is no row with that AutoID.
  virtual void load(DAOInstance& record, int32_t autoId);
  // Inserts or updates the row; key assignments carry no time stamp.
  virtual void store(DAOInstance& record);

 private:
  DaoConnection m_connection;
};

}  // namespace vyr::zph::user
