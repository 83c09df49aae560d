#include "user/SmartcardPkiDAO.h"

#include <string>

#include "base/SystemHelpers.h"
#include "framework/QL_trace.h"
#include "user/CertificateDAO.h"
#include "user/SmartcardPki.h"
#include "user/SqlHelpers.h"

namespace vyr::zph::user {

namespace {

std::string selectStatement(int32_t autoId) {
  return "SELECT * FROM [ZPHSmartcardPkiToken] WHERE [AutoId]=" + std::to_string(autoId) + ";";
}

}  // namespace

SmartcardPkiDAO::~SmartcardPkiDAO() = default;

void SmartcardPkiDAO::setConnection(std::shared_ptr<db::DbConnection> connection) {
  m_connection.set(std::move(connection));
}

void SmartcardPkiDAO::load(DAOInstance& record, int32_t autoId) {
  QL_trace(u"vyr::zph::user::SmartcardPkiDAO::load", 0);
  SmartcardPki& token = recordAs<SmartcardPki>(record);
  auto rows = m_connection.exec(selectStatement(autoId));
  auto row = rows->next();
  if (row == nullptr) throw NoSuchSmartcardPkiToken("", ZPH_FILE, __LINE__);
  token.AutoId = getColumnAs<int32_t>(*rows, "AutoID", row);
  token.AuthData = base64Decode(rows->getColumn("AuthData", row));
  token.RecoveryData = base64Decode(rows->getColumn("RecoveryData", row));
  token.FailedAttempts = getAttemptCounter(*rows, "FailedAttempts", row);
  token.State = getColumnAs<int32_t>(*rows, "State", row);
  token.Timeout = getColumnAs<bool>(*rows, "Timeout", row);
  token.TimeoutPeriod = getColumnAs<int32_t>(*rows, "TimeoutPeriod", row);
  token.DirectoryId = base64DecodeWide(rows->getColumn("DirectoryId", row));
  token.WrappedKeys = base64Decode(rows->getColumn("WrappedKeys", row));
  token.RWrappedKeys = base64Decode(rows->getColumn("RWrappedKeys", row));
  token.CertId = getColumnAs<int32_t>(*rows, "CertId", row);
  token.UserAction = getColumnAs<int32_t>(*rows, "UserAction", row);
  readCarriedValues(*rows, row, token);

  CertificateDAO certificates;
  certificates.setConnection(m_connection.get());
  Certificate certificate;
  certificates.load(certificate, token.CertId);
  token.certificate = certificate;
}

void SmartcardPkiDAO::store(DAOInstance& record, bool withCertificate) {
  QL_trace(u"vyr::zph::user::SmartcardPkiDAO::store", 0);
  SmartcardPki& token = recordAs<SmartcardPki>(record);
  auto rows = m_connection.exec(selectStatement(token.AutoId));
  int64_t now = base::currentTimeMillis();
  bool exists = rows->size() > 0;
  int64_t stamp = storeTStamp(*rows, now);
  std::string timeout = token.Timeout ? "1" : "0";
  std::string sql;
  if (!exists) {
    sql =
        "INSERT INTO [ZPHSmartcardPkiToken] "
        "([AutoId],[AuthData],[RecoveryData],[FailedAttempts],[State],"
        "[Timeout],[TimeoutPeriod],[DirectoryId],[WrappedKeys],[RWrappedKeys],[UserAction],[CertId]"
        ",[TStamp],"
        "[Version],[CRC]) VALUES (" +
        std::to_string(token.AutoId) + "," + quotedBase64(token.AuthData) + "," +
        quotedBase64(token.RecoveryData) + "," + std::to_string(token.FailedAttempts) + "," +
        std::to_string(token.State) + "," + timeout + "," + std::to_string(token.TimeoutPeriod) +
        "," + quotedBase64(token.DirectoryId) + "," + quotedBase64(token.WrappedKeys) + "," +
        quotedBase64(token.RWrappedKeys) + "," + std::to_string(token.UserAction) + "," +
        std::to_string(token.CertId) + "," + std::to_string(stamp) + "," +
        quotedBase64(token.getVersion()) + "," + std::to_string(token.getCRC()) + ");";
  } else {
    sql = "UPDATE [ZPHSmartcardPkiToken] SET [AutoID]=" + std::to_string(token.AutoId) +
          ",[AuthData]=" + quotedBase64(token.AuthData) +
          ",[RecoveryData]=" + quotedBase64(token.RecoveryData) +
          ",[FailedAttempts]=" + std::to_string(token.FailedAttempts) +
          ",[State]=" + std::to_string(token.State) + ",[Timeout]=" + timeout +
          ",[TimeoutPeriod]=" + std::to_string(token.TimeoutPeriod) +
          ",[DirectoryId]=" + quotedBase64(token.DirectoryId) +
          ",[WrappedKeys]=" + quotedBase64(token.WrappedKeys) +
          ",[RWrappedKeys]=" + quotedBase64(token.RWrappedKeys) +
          ",[CertId]=" + std::to_string(token.CertId) +
          ",[UserAction]=" + std::to_string(token.UserAction) +
          ",[TStamp]=" + std::to_string(stamp) + ",[Version]=" + quotedBase64(token.getVersion()) +
          ",[CRC]=" + std::to_string(token.getCRC()) +
          " WHERE [AutoId]=" + std::to_string(token.AutoId) + ";";
  }
  m_connection.exec(sql);
  if (withCertificate) {
    // A copy, so the embedded certificate's stamp in memory stays as it was.
    Certificate certificate = token.certificate;
    CertificateDAO certificates;
    certificates.setConnection(m_connection.get());
    certificates.store(certificate);
  }
  token.setTStamp(stamp);
}

}  // namespace vyr::zph::user
