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
  user.setTStamp(getColumnAs<int64_t>(*rows, "TStamp", row));
  user.setVersion(base64DecodeWide(rows->getColumn("Version", row)));
  user.setCRC(getColumnAs<int64_t>(*rows, "CRC", row));

  std::string directoryId = quotedBase64(user.DirectoryId);
  loadPasswords(user, directoryId);
  loadSmartcards(user, directoryId);
  loadOsTokens(user, directoryId);
  loadKeyAssignments(user, directoryId);
}

namespace {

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

}  // namespace

void UserDAO::loadPasswords(User& user, const std::string& directoryId) {
  for (int32_t id : autoIds(m_connection, "ZPHPasswordToken", directoryId)) {
    PasswordDAO tokens;
    tokens.setConnection(m_connection.get());
    Password token;
    tokens.load(token, id);
    user.passwords.push_back(token);
  }
}

void UserDAO::loadSmartcards(User& user, const std::string& directoryId) {
  for (int32_t id : autoIds(m_connection, "ZPHSmartcardPKIToken", directoryId)) {
    SmartcardPkiDAO tokens;
    tokens.setConnection(m_connection.get());
    SmartcardPki token;
    tokens.load(token, id);
    user.smartcards.push_back(token);
  }
}

void UserDAO::loadOsTokens(User& user, const std::string& directoryId) {
  bool haveKept = false;
  OStoken kept;
  for (int32_t id : autoIds(m_connection, "ZPHOSToken", directoryId)) {
    OStokenDAO tokens;
    tokens.setConnection(m_connection.get());
    OStoken read;
    tokens.load(read, id);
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

void UserDAO::loadKeyAssignments(User& user, const std::string& directoryId) {
  for (int32_t id : autoIds(m_connection, "ZPHKeyAssignments", directoryId)) {
    KeyAssignmentDAO assignments;
    assignments.setConnection(m_connection.get());
    KeyAssignment assignment;
    assignments.load(assignment, id);
    user.keyAssignments.emplace(assignment.KeyGUID, assignment);
  }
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
    for (auto& token : user.passwords) {
      PasswordDAO tokens;
      tokens.setConnection(m_connection.get());
      tokens.store(token);
    }
    for (auto& token : user.smartcards) {
      SmartcardPkiDAO tokens;
      tokens.setConnection(m_connection.get());
      tokens.store(token, true);
    }
    for (auto& token : user.osTokens) {
      OStokenDAO tokens;
      tokens.setConnection(m_connection.get());
      tokens.store(token);
    }
    for (auto& entry : user.keyAssignments) {
      KeyAssignmentDAO assignments;
      assignments.setConnection(m_connection.get());
      assignments.store(entry.second);
    }
  }
  user.setTStamp(now);
}

void UserDAO::remove(const DAOInstance& record) {
  QL_trace(u"vyr::zph::user::UserDAO::remove", 0);
  const User& user = recordAs<User>(record);
  m_connection.exec(makeDeleteUserQuery(base64Encode(user.DirectoryId)));
}

}  // namespace vyr::zph::user
