#include "user/UserDAO.h"

#include <string>
#include <vector>

#include "base/SystemHelpers.h"
#include "framework/QL_trace.h"
#include "user/KeyAssignmentDAO.h"
#include "user/OStokenDAO.h"
#include "user/PasswordDAO.h"
#include "user/SmartcardPkiDAO.h"
#include "user/SqlHelpers.h"
#include "user/User.h"

namespace vyr::zph::user {

namespace {

constexpr int kHintName = 1;
constexpr int kHintUserDN = 2;
constexpr int kHintUUID = 3;
constexpr int kHintEmail = 4;

std::string selectByHint(const std::u16string& hint, int hintType) {
  switch (hintType) {
    case kHintName: {
      std::u16string domain;
      std::u16string account;
      if (!splitString(hint, domain, account, u"\\")) throw NoSuchUser("", ZPH_FILE, __LINE__);
      return "SELECT * FROM [ZPHUsers] WHERE [UserInternalNetBiosServerID] = '" + sqlUtf8(domain) +
             "' AND [SamAccountName] = '" + sqlUtf8(account) + "';";
    }
    case kHintUserDN:
      return "SELECT * FROM [ZPHUsers] WHERE [UserDN] = '" + sqlUtf8(hint) + "';";
    case kHintUUID:
      return "SELECT * FROM [ZPHUsers] WHERE [DirectoryId] = " + quotedBase64(hint) + ";";
    case kHintEmail:
      return "SELECT * FROM [ZPHUsers] WHERE [Mail] = '" + sqlUtf8(hint) + "';";
    default:
      throw NoSuchUser("Invalid hint", ZPH_FILE, __LINE__);
  }
}

// Whether the OS token read replaces the one kept so far.
bool isNewer(const OStoken& read, const OStoken& kept) {
  if (read.getTStamp() != kept.getTStamp()) return read.getTStamp() > kept.getTStamp();
  return read.AutoID > kept.AutoID;
}

// Every AutoID of the user's rows in the table, in row order.
std::vector<int32_t> autoIds(const DaoConnection& connection, const char* table,
                             const std::string& directoryId) {
  auto rows = connection.exec(std::string("SELECT [AutoID] FROM [") + table +
                              "] where [DirectoryId]=" + directoryId + ";");
  std::vector<int32_t> ids;
  while (auto row = rows->next())
    ids.push_back(static_cast<int32_t>(getColumnAs<int64_t>(*rows, "AutoID", row)));
  return ids;
}

// Each of the user's rows of the table, loaded through its own data-access object.
template <typename Dao, typename Record>
std::vector<Record> loadRows(const DaoConnection& connection, const char* table,
                             const std::string& directoryId) {
  std::vector<Record> records;
  for (int32_t id : autoIds(connection, table, directoryId)) {
    Dao dao;
    dao.setConnection(connection.get());
    Record record;
    dao.load(record, id);
    records.push_back(record);
  }
  return records;
}

template <typename Dao, typename Record, typename... Extra>
void storeRow(const DaoConnection& connection, Record& record, Extra... extra) {
  Dao dao;
  dao.setConnection(connection.get());
  dao.store(record, extra...);
}

}  // namespace

UserDAO::~UserDAO() = default;

void UserDAO::setConnection(std::shared_ptr<db::DbConnection> connection) {
  m_connection.set(std::move(connection));
}

void UserDAO::loadByHint(DAOInstance& record, const std::u16string& hint, int hintType) {
  QL_trace(u"vyr::zph::user::UserDAO::loadByHint", 0);
  User& user = recordAs<User>(record);
  loadRow(user, selectByHint(hint, hintType));
}

void UserDAO::loadByIndex(DAOInstance& record, uint64_t offset) {
  QL_trace(u"vyr::zph::user::UserDAO::loadByIndex", 0);
  User& user = recordAs<User>(record);
  loadRow(user, "SELECT * FROM [ZPHUsers] LIMIT 1 OFFSET " + std::to_string(offset) + ";");
}

void UserDAO::loadRow(User& user, const std::string& select) {
  auto rows = m_connection.exec(select);
  auto row = rows->next();
  if (row == nullptr) throw NoSuchUser("", ZPH_FILE, __LINE__);
  user.DirectoryId = base64DecodeWide(rows->getColumn("DirectoryId", row));
  user.SamAccountName = utf8_to_wide(rows->getColumn("SamAccountName", row));
  user.UserInternalNetBiosServerID =
      utf8_to_wide(rows->getColumn("UserInternalNetBiosServerID", row));
  user.UserDN = utf8_to_wide(rows->getColumn("UserDN", row));
  user.Mail = utf8_to_wide(rows->getColumn("Mail", row));
  user.DisplayName = utf8_to_wide(rows->getColumn("DisplayName", row));
  readCarriedValues(*rows, row, user);

  std::string directoryId = quotedBase64(user.DirectoryId);
  for (auto& token : loadRows<PasswordDAO, Password>(m_connection, "ZPHPasswordToken", directoryId))
    user.passwords.push_back(token);
  for (auto& token :
       loadRows<SmartcardPkiDAO, SmartcardPki>(m_connection, "ZPHSmartcardPKIToken", directoryId))
    user.smartcards.push_back(token);
  loadOsTokens(user, directoryId);
  for (auto& assignment :
       loadRows<KeyAssignmentDAO, KeyAssignment>(m_connection, "ZPHKeyAssignments", directoryId))
    user.keyAssignments.emplace(assignment.KeyGUID, assignment);
}

void UserDAO::loadOsTokens(User& user, const std::string& directoryId) {
  bool haveKept = false;
  OStoken kept;
  for (const OStoken& read :
       loadRows<OStokenDAO, OStoken>(m_connection, "ZPHOSToken", directoryId)) {
    if (!haveKept) {
      kept = read;
      haveKept = true;
    } else if (kept.getTStamp() == 0 || isNewer(read, kept)) {
      // A kept token of stamp 0 gives way too, and its row goes with it, so the user is
      // left with one row as with the others.
      deleteOsToken(kept.AutoID);
      kept = read;
    } else {
      deleteOsToken(read.AutoID);
    }
  }
  if (haveKept) user.osTokens.push_back(kept);
}

void UserDAO::deleteOsToken(int32_t autoId) {
  m_connection.exec("DELETE FROM [ZPHOSToken] where [AutoId]='" + std::to_string(autoId) + "';");
}

void UserDAO::store(DAOInstance& record, bool withTokens) {
  QL_trace(u"vyr::zph::user::UserDAO::store", 0);
  User& user = recordAs<User>(record);
  std::string directoryId = quotedBase64(user.DirectoryId);
  auto rows =
      m_connection.exec("SELECT * FROM [ZPHUsers] WHERE [DirectoryId] = " + directoryId + ";");
  int64_t now = base::currentTimeMillis();
  std::string sql;
  if (rows->size() > 0) {
    sql = "UPDATE [ZPHUsers] SET [SamAccountName]='" + sqlUtf8(user.SamAccountName) +
          "',[UserInternalNetBiosServerID]='" + sqlUtf8(user.UserInternalNetBiosServerID) +
          "',[UserDN]='" + sqlUtf8(user.UserDN) + "',[Mail]='" + sqlUtf8(user.Mail) +
          "',[DisplayName]='" + sqlUtf8(user.DisplayName) + "',[TStamp]=" + std::to_string(now) +
          ",[Version]=" + quotedBase64(user.getVersion()) +
          ",[CRC]=" + std::to_string(user.getCRC()) + " WHERE [DirectoryId]=" + directoryId + ";";
  } else {
    sql =
        "INSERT INTO [ZPHUsers] ([DirectoryId], [SamAccountName], [UserInternalNetBiosServerID], "
        "[UserDN], "
        "[Mail], [DisplayName], [TStamp], [Version], [CRC]) VALUES (" +
        directoryId + ",'" + sqlUtf8(user.SamAccountName) + "','" +
        sqlUtf8(user.UserInternalNetBiosServerID) + "','" + sqlUtf8(user.UserDN) + "','" +
        sqlUtf8(user.Mail) + "','" + sqlUtf8(user.DisplayName) + "'," + std::to_string(now) + "," +
        quotedBase64(user.getVersion()) + "," + std::to_string(user.getCRC()) + ");";
  }
  m_connection.exec(sql);

  if (withTokens) {
    for (auto& token : user.passwords) storeRow<PasswordDAO>(m_connection, token);
    for (auto& token : user.smartcards) storeRow<SmartcardPkiDAO>(m_connection, token, true);
    for (auto& token : user.osTokens) storeRow<OStokenDAO>(m_connection, token);
    for (auto& entry : user.keyAssignments) storeRow<KeyAssignmentDAO>(m_connection, entry.second);
  }
  user.setTStamp(now);
}

void UserDAO::remove(const DAOInstance& record) {
  QL_trace(u"vyr::zph::user::UserDAO::remove", 0);
  const User& user = recordAs<User>(record);
  m_connection.exec(makeDeleteUserQuery(base64Encode(user.DirectoryId)));
}

}  // namespace vyr::zph::user
