#include "user/OStokenDAO.h"

#include <string>

#include "base/SystemHelpers.h"
#include "framework/QL_trace.h"
#include "user/OStoken.h"
#include "user/SqlHelpers.h"

namespace vyr::zph::user {

namespace {

// What the user's rows hold for a store of the token autoId.
struct StoredRows {
  bool empty = true;
  bool otherAutoId = false;
  int64_t firstTStamp = 0;
};

StoredRows inspect(db::RecordSet& rows, int32_t autoId) {
  StoredRows stored;
  while (auto row = rows.next()) {
    if (stored.empty) stored.firstTStamp = getColumnAs<int64_t>(rows, "TStamp", row);
    stored.empty = false;
    if (getColumnAs<int32_t>(rows, "AutoID", row) != autoId) stored.otherAutoId = true;
  }
  return stored;
}

}  // namespace

OStokenDAO::~OStokenDAO() = default;

void OStokenDAO::setConnection(std::shared_ptr<db::DbConnection> connection) {
  m_connection.set(std::move(connection));
}

void OStokenDAO::load(DAOInstance& record, int32_t autoId) {
  QL_trace(u"vyr::zph::user::OStokenDAO::load", 0);
  OStoken& token = recordAs<OStoken>(record);
  auto rows = m_connection.exec(
      "SELECT * FROM [ZPHOsToken] WHERE [AutoId]=" + std::to_string(autoId) + ";");
  auto row = rows->next();
  if (row == nullptr) throw NoSuchOsToken("", ZPH_FILE, __LINE__);
  token.AutoID = getColumnAs<int32_t>(*rows, "AutoID", row);
  token.DirectoryId = base64DecodeWide(rows->getColumn("DirectoryId", row));
  token.Data = base64Decode(rows->getColumn("Data", row));
  token.WrappedKeys = base64Decode(rows->getColumn("WrappedKeys", row));
  token.KivComm = base64Decode(rows->getColumn("KivComm", row));
  readCarriedValues(*rows, row, token);
}

void OStokenDAO::store(DAOInstance& record) {
  QL_trace(u"vyr::zph::user::OStokenDAO::store", 0);
  OStoken& token = recordAs<OStoken>(record);
  std::string directoryId = quotedBase64(token.DirectoryId);
  std::string select = "SELECT * FROM [ZPHOsToken] WHERE [DirectoryId]=" + directoryId + ";";
  StoredRows stored = inspect(*m_connection.exec(select), token.AutoID);
  int64_t now = base::currentTimeMillis();
  // Any row of another AutoID goes, also when it is the user's only one: an update would
  // otherwise match nothing and the token would silently not be written.
  if (stored.otherAutoId) {
    m_connection.exec("DELETE FROM [ZPHOSToken] WHERE [DirectoryId] = " + directoryId +
                      " AND [AutoId] != '" + std::to_string(token.AutoID) + "';");
    stored = inspect(*m_connection.exec(select), token.AutoID);
  }
  std::string sql;
  int64_t stamp = now;
  if (stored.empty) {
    sql =
        "INSERT INTO [ZPHOsToken] "
        "([AutoID],[DirectoryId],[Data],[WrappedKeys],[KivComm],[Version],[TStamp],"
        "[CRC]) VALUES (" +
        std::to_string(token.AutoID) + "," + directoryId + "," + quotedBase64(token.Data) + "," +
        quotedBase64(token.WrappedKeys) + "," + quotedBase64(token.KivComm) + "," +
        quotedBase64(token.getVersion()) + "," + std::to_string(stamp) + "," +
        std::to_string(token.getCRC()) + ");";
  } else {
    stamp = nextTStamp(stored.firstTStamp, now);
    // Data and KivComm are written only by the OS token's own updates: a user loaded before
    // them would otherwise put the old values back, as the server sync also avoids.
    sql = "UPDATE [ZPHOsToken] SET [DirectoryId]=" + directoryId +
          ",[WrappedKeys]=" + quotedBase64(token.WrappedKeys) +
          ",[Version]=" + quotedBase64(token.getVersion()) + ",[TStamp]=" + std::to_string(stamp) +
          ",[CRC]=" + std::to_string(token.getCRC()) +
          " WHERE [AutoId]=" + std::to_string(token.AutoID) + ";";
  }
  m_connection.exec(sql);
  token.setTStamp(stamp);
}

}  // namespace vyr::zph::user
