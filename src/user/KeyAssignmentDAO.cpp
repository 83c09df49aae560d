#include "user/KeyAssignmentDAO.h"

#include <string>

#include "framework/QL_trace.h"
#include "user/KeyAssignment.h"
#include "user/SqlHelpers.h"

namespace vyr::zph::user {

namespace {

std::string selectStatement(int32_t autoId) {
  return "SELECT * FROM [ZPHKeyAssignments] WHERE [AutoID] = " + std::to_string(autoId) + ";";
}

}  // namespace

KeyAssignmentDAO::~KeyAssignmentDAO() = default;

void KeyAssignmentDAO::setConnection(std::shared_ptr<db::DbConnection> connection) {
  m_connection.set(std::move(connection));
}

void KeyAssignmentDAO::load(DAOInstance& record, int32_t autoId) {
  QL_trace(u"vyr::zph::user::KeyAssignmentDAO::load", 0);
  KeyAssignment& assignment = recordAs<KeyAssignment>(record);
  auto rows = m_connection.exec(selectStatement(autoId));
  auto row = rows->next();
  if (row == nullptr) throw NoSuchKeyAssignment("Key not found", ZPH_FILE, __LINE__);
  assignment.AutoID = getColumnAs<int32_t>(*rows, "AutoID", row);
  assignment.DirectoryId = base64DecodeWide(rows->getColumn("DirectoryId", row));
  assignment.KeyGUID = base64DecodeWide(rows->getColumn("KeyGUID", row));
  assignment.TokenType = getColumnAs<int32_t>(*rows, "TokenType", row);
  assignment.TokenMake = getColumnAs<int32_t>(*rows, "TokenMake", row);
}

void KeyAssignmentDAO::store(DAOInstance& record) {
  QL_trace(u"vyr::zph::user::KeyAssignmentDAO::store", 0);
  KeyAssignment& assignment = recordAs<KeyAssignment>(record);
  auto rows = m_connection.exec(selectStatement(assignment.AutoID));
  std::string autoId = std::to_string(assignment.AutoID);
  std::string sql;
  if (rows->size() > 0) {
    sql = "UPDATE [ZPHKeyAssignments] SET [DirectoryId]=" + quotedBase64(assignment.DirectoryId) +
          ",[KeyGUID]=" + quotedBase64(assignment.KeyGUID) +
          ",[TokenType]=" + std::to_string(assignment.TokenType) +
          ",[TokenMake]=" + std::to_string(assignment.TokenMake) + " WHERE [AutoId]=" + autoId +
          ";";
  } else {
    sql =
        "INSERT INTO [ZPHKeyAssignments] "
        "([AutoID],[DirectoryId],[KeyGUID],[TokenType],[TokenMake]) VALUES (" +
        autoId + "," + quotedBase64(assignment.DirectoryId) + "," +
        quotedBase64(assignment.KeyGUID) + "," + std::to_string(assignment.TokenType) + "," +
        std::to_string(assignment.TokenMake) + ");";
  }
  m_connection.exec(sql);
}

}  // namespace vyr::zph::user
