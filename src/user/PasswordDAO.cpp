#include "user/PasswordDAO.h"

#include <string>

#include "base/SystemHelpers.h"
#include "framework/QL_trace.h"
#include "user/Password.h"
#include "user/SqlHelpers.h"

namespace vyr::zph::user {

namespace {

std::string selectStatement(int32_t autoId) {
  return "SELECT * FROM [ZPHPasswordToken] WHERE [AutoId]=" + std::to_string(autoId) + ";";
}

}  // namespace

PasswordDAO::~PasswordDAO() = default;

void PasswordDAO::setConnection(std::shared_ptr<db::DbConnection> connection) {
  m_connection.set(std::move(connection));
}

void PasswordDAO::load(DAOInstance& record, int32_t autoId) {
  QL_trace(u"vyr::zph::user::PasswordDAO::load", 0);
  Password& token = recordAs<Password>(record);
  auto rows = m_connection.exec(selectStatement(autoId));
  auto row = rows->next();
  if (row == nullptr) throw NoSuchPasswordToken("", ZPH_FILE, __LINE__);
  token.AutoId = getColumnAs<int32_t>(*rows, "AutoID", row);
  token.Data = base64Decode(rows->getColumn("Data", row));
  token.FailedAttempts = getAttemptCounter(*rows, "FailedAttempts", row);
  token.State = getColumnAs<int32_t>(*rows, "State", row);
  token.Timeout = getColumnAs<bool>(*rows, "Timeout", row);
  token.TimeoutPeriod = getColumnAs<int32_t>(*rows, "TimeoutPeriod", row);
  token.DirectoryId = base64DecodeWide(rows->getColumn("DirectoryId", row));
  token.WrappedKeys = base64Decode(rows->getColumn("WrappedKeys", row));
  token.UserAction = getColumnAs<int32_t>(*rows, "UserAction", row);
  readCarriedValues(*rows, row, token);
}

void PasswordDAO::store(DAOInstance& record) {
  QL_trace(u"vyr::zph::user::PasswordDAO::store", 0);
  Password& token = recordAs<Password>(record);
  auto rows = m_connection.exec(selectStatement(token.AutoId));
  int64_t now = base::currentTimeMillis();
  bool exists = rows->size() > 0;
  int64_t stamp = storeTStamp(*rows, now);
  std::string timeout = token.Timeout ? "1" : "0";
  std::string sql;
  if (!exists) {
    sql =
        "INSERT INTO [ZPHPasswordToken] "
        "([AutoId],[Data],[FailedAttempts],[State],[Timeout],[TimeoutPeriod],"
        "[DirectoryId],[WrappedKeys],[UserAction],[TStamp],[Version],[CRC]) VALUES (" +
        std::to_string(token.AutoId) + "," + quotedBase64(token.Data) + "," +
        std::to_string(token.FailedAttempts) + "," + std::to_string(token.State) + "," + timeout +
        "," + std::to_string(token.TimeoutPeriod) + "," + quotedBase64(token.DirectoryId) + "," +
        quotedBase64(token.WrappedKeys) + "," + std::to_string(token.UserAction) + "," +
        std::to_string(stamp) + "," + quotedBase64(token.getVersion()) + "," +
        std::to_string(token.getCRC()) + ");";
  } else {
    sql = "UPDATE [ZPHPasswordToken] SET [AutoID]=" + std::to_string(token.AutoId) +
          ",[Data]=" + quotedBase64(token.Data) +
          ",[FailedAttempts]=" + std::to_string(token.FailedAttempts) +
          ",[State]=" + std::to_string(token.State) + ",[Timeout]=" + timeout +
          ",[TimeoutPeriod]=" + std::to_string(token.TimeoutPeriod) +
          ",[DirectoryId]=" + quotedBase64(token.DirectoryId) +
          ",[WrappedKeys]=" + quotedBase64(token.WrappedKeys) +
          ",[UserAction]=" + std::to_string(token.UserAction) +
          ",[TStamp]=" + std::to_string(stamp) + ",[Version]=" + quotedBase64(token.getVersion()) +
          ",[CRC]=" + std::to_string(token.getCRC()) +
          " WHERE [AutoId]=" + std::to_string(token.AutoId) + ";";
  }
  m_connection.exec(sql);
  token.setTStamp(stamp);
}

}  // namespace vyr::zph::user
