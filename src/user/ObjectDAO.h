// The data-access object of a whole record with what belongs to it.
#pragma once

#include <cstdint>
#include <memory>

#include "db/DbConnection.h"
#include "user/DAOInstance.h"

namespace vyr::zph::user {

class ObjectDAO {
 public:
  virtual void setConnection(std::shared_ptr<db::DbConnection> connection) = 0;
  virtual void loadByIndex(DAOInstance& record, uint64_t offset) = 0;
  virtual void store(DAOInstance& record, bool withTokens) = 0;
  virtual ~ObjectDAO();

 protected:
  ObjectDAO() = default;
  ObjectDAO(const ObjectDAO&) = default;
  ObjectDAO& operator=(const ObjectDAO&) = default;
};

}  // namespace vyr::zph::user
