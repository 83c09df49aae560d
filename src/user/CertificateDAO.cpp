#include "user/CertificateDAO.h"

#include <string>

#include "base/SystemHelpers.h"
#include "framework/QL_trace.h"
#include "user/Certificate.h"
#include "user/SqlHelpers.h"

namespace vyr::zph::user {

namespace {

constexpr int kCrlSet = 2;
constexpr int kCrlClear = 1;

std::string selectStatement(int32_t certId) {
  return "SELECT * FROM [ZPHCertificates] WHERE [CertId]=" + std::to_string(certId) + ";";
}

std::string crlValue(bool crl) { return std::to_string(crl ? kCrlSet : kCrlClear); }

}  // namespace

CertificateDAO::~CertificateDAO() = default;

void CertificateDAO::setConnection(std::shared_ptr<db::DbConnection> connection) {
  m_connection.set(std::move(connection));
}

void CertificateDAO::load(DAOInstance& record, int32_t certId) {
  constexpr const WCHAR* kName = u"vyr::zph::user::CertificateDAO::load";
  QL_trace(kName, 0);
  Certificate& certificate = recordAs<Certificate>(record);
  auto rows = m_connection.exec(selectStatement(certId));
  auto row = rows->next();
  if (row == nullptr) throw NoSuchCertificate("", ZPH_FILE, __LINE__);
  certificate.CertId = getColumnAs<int32_t>(*rows, "CertId", row);
  certificate.Issuer = base64DecodeWide(rows->getColumn("Issuer", row));
  certificate.SerialNumber = base64DecodeWide(rows->getColumn("SerialNumber", row));
  certificate.LDAPCertData = base64Decode(rows->getColumn("LDAPCertData", row));
  certificate.CertificateDer = base64Decode(rows->getColumn("Certificate", row));
  certificate.CRL = getColumnAs<int32_t>(*rows, "CRL", row) == kCrlSet;
  if (certificate.CRL) QL_trace_message(kName, u"Set Crl TRUE\n");
  readCarriedValues(*rows, row, certificate);
}

void CertificateDAO::store(DAOInstance& record) {
  QL_trace(u"vyr::zph::user::CertificateDAO::store", 0);
  Certificate& certificate = recordAs<Certificate>(record);
  auto rows = m_connection.exec(selectStatement(certificate.CertId));
  int64_t now = base::currentTimeMillis();
  bool exists = rows->size() > 0;
  int64_t stamp = storeTStamp(*rows, now);
  std::string sql;
  if (!exists) {
    sql =
        "INSERT INTO [ZPHCertificates] "
        "([CertId],[Issuer],[SerialNumber],[LDAPCertData],[Certificate],[CRL],"
        "[TStamp],[Version],[CRC]) VALUES (" +
        std::to_string(certificate.CertId) + ", " + quotedBase64(certificate.Issuer) + "," +
        quotedBase64(certificate.SerialNumber) + "," + quotedBase64(certificate.LDAPCertData) +
        "," + quotedBase64(certificate.CertificateDer) + "," + crlValue(certificate.CRL) + "," +
        std::to_string(stamp) + "," + quotedBase64(certificate.getVersion()) + "," +
        std::to_string(certificate.getCRC()) + ");";
  } else {
    sql = "UPDATE [ZPHCertificates] SET [Issuer]=" + quotedBase64(certificate.Issuer) +
          ",[SerialNumber]=" + quotedBase64(certificate.SerialNumber) +
          ",[LDAPCertData]=" + quotedBase64(certificate.LDAPCertData) +
          ",[Certificate]=" + quotedBase64(certificate.CertificateDer) +
          ",[CRL]=" + crlValue(certificate.CRL) + ",[TStamp]=" + std::to_string(stamp) +
          ",[Version]=" + quotedBase64(certificate.getVersion()) +
          ",[CRC]=" + std::to_string(certificate.getCRC()) +
          " WHERE [CertId]=" + std::to_string(certificate.CertId) + ";";
  }
  m_connection.exec(sql);
  certificate.setTStamp(stamp);
}

}  // namespace vyr::zph::user
