// Loads a user's ZPHUsers row with all of its token rows and key assignments, and stores a
// user back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "db/DbConnection.h"
#include "user/DaoSupport.h"
#include "user/ObjectDAO.h"

namespace vyr::zph::user {

class User;

class UserDAO : public ObjectDAO {
 public:
  void setConnection(std::shared_ptr<db::DbConnection> connection) override;
  // The user at that row offset of ZPHUsers; NoSuchUser when there is none.
  void loadByIndex(DAOInstance& record, uint64_t offset) override;
  // The user row, and with withTokens every token and key assignment of the user; the
  // user's TStamp becomes the time of the store.
  void store(DAOInstance& record, bool withTokens) override;
  ~UserDAO() override;
  // hintType: 1 "DOMAIN\account", 2 distinguished name, 3 directory id, 4 mail address.
  // NoSuchUser when no row matches or the hint is unusable.
  virtual void loadByHint(DAOInstance& record, const std::u16string& hint, int hintType);
  // Deletes the user's ZPHUsers row; its token and assignment rows stay, as foreign keys are
  // not enforced.
  virtual void remove(const DAOInstance& record);

 private:
  void loadRow(User& user, const std::string& select);
  // Keeps the newest of the user's OS tokens and deletes the rows of the others.
  void loadOsTokens(User& user, const std::string& directoryId);
  void deleteOsToken(int32_t autoId);

  DaoConnection m_connection;
};

}  // namespace vyr::zph::user
