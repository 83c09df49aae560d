#include "user/UserSyncExchange.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "framework/QL_trace.h"
#include "proto/UserProtocolBuffer.pb.h"
#include "user/SqlHelpers.h"
#include "user/UserService.h"

namespace vyr::zph::user {

namespace {

// The stored form of identifiers, versions and byte columns.
std::string B(const std::string& bytes) { return base64Encode(bytes); }
// A name column: the UTF-16LE bytes as UTF-8, quotes doubled.
std::string N(const std::string& utf16Bytes) {
  return escapeSqlQuotes(utf16BytesToUtf8(utf16Bytes));
}
template <typename Number>
std::string D(Number value) {
  return std::to_string(value);
}
std::string flag(bool value) { return value ? "1" : "0"; }

std::string withId(const char* sqlTemplate, const char* placeholder, int32_t id) {
  std::string sql = sqlTemplate;
  replacePlaceholder(sql, placeholder, id);
  return sql;
}

std::string withDirectoryId(const char* sqlTemplate, const std::string& directoryId) {
  std::string sql = sqlTemplate;
  replacePlaceholder(sql, "<<DIRECTORY_ID>>", directoryId, true);
  return sql;
}

// The column's UTF-8 name text as UTF-16LE bytes.
std::string nameBytes(const db::RecordSet& rows, const char* column,
                      const std::shared_ptr<db::RecordSet::Row>& row) {
  return wideToUtf16Bytes(utf8_to_wide(rows.getColumn(column, row)));
}

std::string decoded(const db::RecordSet& rows, const char* column,
                    const std::shared_ptr<db::RecordSet::Row>& row) {
  return base64Decode(rows.getColumn(column, row));
}

const WCHAR* const kUpdateUsers = u"vyr::zph::user::UserService::updateUsers";

}  // namespace

UserSyncExchange::UserSyncExchange(std::shared_ptr<db::DbConnection> connection)
    : m_connection(std::move(connection)) {}

void UserSyncExchange::fillTimestamps(proto::ZPHUserTimestamps& item,
                                      const std::string& directoryId) {
  item.set_directoryid(directoryId);
  item.set_usertstamp(0);
  if (directoryId.empty()) return;
  // A stamp that cannot be read (no row, several rows, a failing database) is left out.
  auto read = [&](const char* sqlTemplate, auto setter) {
    try {
      (item.*setter)(execTimeStampQuery(sqlTemplate, directoryId, m_connection));
    } catch (const std::exception&) {
    }
  };
  read("SELECT TStamp FROM [ZPHUsers] WHERE [DirectoryId] = '<<DIRECTORY_ID>>'",
       &proto::ZPHUserTimestamps::set_usertstamp);
  read("SELECT TStamp FROM [ZPHPasswordToken] WHERE [DirectoryId] = '<<DIRECTORY_ID>>'",
       &proto::ZPHUserTimestamps::set_passwordtstamp);
  read("SELECT TStamp FROM [ZPHSmartcardPKIToken] WHERE [DirectoryId] = '<<DIRECTORY_ID>>'",
       &proto::ZPHUserTimestamps::set_smartcardtstamp);
  read(
      "SELECT [ZPHCertificates].[Tstamp] From [ZPHCertificates] INNER JOIN [ZPHSmartcardPKIToken] "
      "ON "
      "[ZPHCertificates].[CertId] = [ZPHSmartcardPKIToken].[CertId] WHERE "
      "[ZPHSmartcardPKIToken].[DirectoryId] = '<<DIRECTORY_ID>>'",
      &proto::ZPHUserTimestamps::set_certificatetstamp);
  read("SELECT TStamp FROM [ZPHOSToken] WHERE [DirectoryId] = '<<DIRECTORY_ID>>'",
       &proto::ZPHUserTimestamps::set_ostokentstamp);
}

void UserSyncExchange::updateUsers(const proto::ZPHUserSyncRecordList& records) {
  for (const auto& record : records.items()) {
    if (record.has_user()) writeUser(record);
    if (record.has_smartcard()) writeSmartcard(record);
    if (record.has_password()) writePassword(record);
    if (record.has_certificate()) writeCertificate(record);
    if (record.has_ostoken()) writeOsToken(record);
    writeKeyAssignments(record);
  }
}

void UserSyncExchange::writeUser(const proto::ZPHUserSyncRecord& record) {
  const std::string& id = record.directoryid();
  const auto& user = record.user();
  // A criterion whose values are empty is left out, so empty names never match other users'.
  std::string select = "SELECT * FROM [ZPHUsers] WHERE [DirectoryId] = '<<DIRECTORY_ID>>'";
  std::vector<PlaceholderValue> values{{"<<DIRECTORY_ID>>", id, true}};
  const std::string dn = utf16BytesToUtf8(user.userdn());
  const std::string netbios = utf16BytesToUtf8(user.userinternalnetbiosserverid());
  const std::string sam = utf16BytesToUtf8(user.samaccountname());
  const std::string mail = utf16BytesToUtf8(user.mail());
  if (!dn.empty()) {
    select += " OR [UserDN] = '<<USERDN>>'";
    values.push_back({"<<USERDN>>", dn, false});
  }
  if (!netbios.empty() && !sam.empty()) {
    select +=
        " OR ([UserInternalNetBiosServerID] = '<<NETBIOS>>' AND [SamAccountName] = '<<SAM>>')";
    values.push_back({"<<NETBIOS>>", netbios, false});
    values.push_back({"<<SAM>>", sam, false});
  }
  if (!mail.empty()) {
    select += " OR [Mail] = '<<MAIL>>'";
    values.push_back({"<<MAIL>>", mail, false});
  }
  fillPlaceholders(select, values);
  auto rows = m_connection->exec(select);

  // The row order under OR is SQLite's; the user's own row wins over one matched by name, so
  // another user's row is never deleted while this user's row exists.
  std::shared_ptr<db::RecordSet::Row> chosen;
  while (auto row = rows->next()) {
    if (chosen == nullptr) chosen = row;
    if (decoded(*rows, "DirectoryId", row) == id) {
      chosen = row;
      break;
    }
  }
  if (chosen != nullptr) {
    const std::string& storedId = rows->getColumn("DirectoryId", chosen);
    if (base64Decode(storedId) == id) {
      m_connection->exec(
          "UPDATE [ZPHUsers] SET [SamAccountName]='" + N(user.samaccountname()) +
          "',[UserInternalNetBiosServerID]='" + N(user.userinternalnetbiosserverid()) +
          "',[UserDN]='" + N(user.userdn()) + "',[Mail]='" + N(user.mail()) + "',[DisplayName]='" +
          N(user.displayname()) + "',[TStamp]=" + D(user.tstamp()) + ",[Version]='" +
          B(user.version()) + "',[CRC]=" + D(user.crc()) + " WHERE [DirectoryId]='" + B(id) + "';");
      return;
    }
    // Any local user can write the file: the stored text is a literal like every other value.
    m_connection->exec(makeDeleteUserQuery(escapeSqlQuotes(storedId)));
  }
  QL_trace_message(kUpdateUsers, u"Inserting user record %S.\n",
                   utf16BytesToUtf8(user.directoryid()).c_str());
  m_connection->exec(
      "INSERT INTO [ZPHUsers] ([DirectoryId], [SamAccountName], [UserInternalNetBiosServerID], "
      "[UserDN], "
      "[Mail], [DisplayName], [TStamp], [Version], [CRC]) VALUES ('" +
      B(user.directoryid()) + "','" + N(user.samaccountname()) + "','" +
      N(user.userinternalnetbiosserverid()) + "','" + N(user.userdn()) + "','" + N(user.mail()) +
      "','" + N(user.displayname()) + "'," + D(user.tstamp()) + ",'" + B(user.version()) + "'," +
      D(user.crc()) + ");");
}

// Tokens and certificates are matched by their row id, and the update writes that row: a
// row of that id is this token wherever it was filed, and the user's other rows are not it.
void UserSyncExchange::writeSmartcard(const proto::ZPHUserSyncRecord& record) {
  const auto& card = record.smartcard();
  auto rows =
      m_connection->exec(withId("SELECT * FROM [ZPHSmartcardPkiToken] WHERE [AutoId]=<<AUTO_ID>>",
                                "<<AUTO_ID>>", card.autoid()));
  QL_trace_message(kUpdateUsers, u"Writing smartcard %i with certificate %i in state %i.\n",
                   card.autoid(), card.certid(), card.state());
  if (rows->size() > 0) {
    m_connection->exec("UPDATE [ZPHSmartcardPkiToken] SET [AuthData]='" + B(card.authdata()) +
                       "',[RecoveryData]='" + B(card.recoverydata()) +
                       "',[FailedAttempts]=" + D(card.failedattempts()) +
                       ",[State]=" + D(card.state()) + ",[Timeout]=" + flag(card.timeout()) +
                       ",[TimeoutPeriod]=" + D(card.timeoutperiod()) + ",[DirectoryId]='" +
                       B(card.directoryid()) + "',[WrappedKeys]='" + B(card.wrappedkeys()) +
                       "',[RWrappedKeys]='" + B(card.rwrappedkeys()) +
                       "',[CertId]=" + D(card.certid()) + ",[UserAction]=" + D(card.useraction()) +
                       ",[TStamp]=" + D(card.tstamp()) + ",[Version]='" + B(card.version()) +
                       "',[CRC]=" + D(card.crc()) + " WHERE [AutoId]=" + D(card.autoid()) + ";");
    return;
  }
  m_connection->exec(
      "INSERT INTO [ZPHSmartcardPkiToken] "
      "([AutoId],[AuthData],[RecoveryData],[FailedAttempts],[State],"
      "[Timeout],[TimeoutPeriod],[DirectoryId],[WrappedKeys],[RWrappedKeys],[CertId],[UserAction],["
      "TStamp],"
      "[Version],[CRC]) VALUES (" +
      D(card.autoid()) + ",'" + B(card.authdata()) + "','" + B(card.recoverydata()) + "'," +
      D(card.failedattempts()) + "," + D(card.state()) + "," + flag(card.timeout()) + "," +
      D(card.timeoutperiod()) + ",'" + B(card.directoryid()) + "','" + B(card.wrappedkeys()) +
      "','" + B(card.rwrappedkeys()) + "'," + D(card.certid()) + "," + D(card.useraction()) + "," +
      D(card.tstamp()) + ",'" + B(card.version()) + "'," + D(card.crc()) + ");");
}

void UserSyncExchange::writePassword(const proto::ZPHUserSyncRecord& record) {
  const auto& token = record.password();
  auto rows =
      m_connection->exec(withId("SELECT * FROM [ZPHPasswordToken] WHERE [AutoId]==<<AUTO_ID>>",
                                "<<AUTO_ID>>", token.autoid()));
  QL_trace_message(kUpdateUsers, u"Writing password token %i in state %i.\n", token.autoid(),
                   token.state());
  if (rows->size() > 0) {
    m_connection->exec("UPDATE [ZPHPasswordToken] SET [Data]='" + B(token.data()) +
                       "',[FailedAttempts]=" + D(token.failedattempts()) +
                       ",[State]=" + D(token.state()) + ",[Timeout]=" + flag(token.timeout()) +
                       ",[TimeoutPeriod]=" + D(token.timeoutperiod()) + ",[DirectoryId]='" +
                       B(token.directoryid()) + "',[WrappedKeys]='" + B(token.wrappedkeys()) +
                       "',[UserAction]=" + D(token.useraction()) +
                       ",[TStamp]=" + D(token.tstamp()) + ",[Version]='" + B(token.version()) +
                       "',[CRC]=" + D(token.crc()) + " WHERE [AutoId]=" + D(token.autoid()) + ";");
    return;
  }
  m_connection->exec(
      "INSERT INTO [ZPHPasswordToken] "
      "([AutoId],[Data],[FailedAttempts],[State],[Timeout],[TimeoutPeriod],"
      "[DirectoryId],[WrappedKeys],[UserAction],[TStamp],[Version],[CRC]) VALUES (" +
      D(token.autoid()) + ",'" + B(token.data()) + "'," + D(token.failedattempts()) + "," +
      D(token.state()) + "," + flag(token.timeout()) + "," + D(token.timeoutperiod()) + ",'" +
      B(token.directoryid()) + "','" + B(token.wrappedkeys()) + "'," + D(token.useraction()) + "," +
      D(token.tstamp()) + ",'" + B(token.version()) + "'," + D(token.crc()) + ");");
}

void UserSyncExchange::writeCertificate(const proto::ZPHUserSyncRecord& record) {
  const auto& cert = record.certificate();
  auto rows = m_connection->exec(withId(
      "SELECT * FROM [ZPHCertificates] WHERE [CertId]=<<CERT_ID>>", "<<CERT_ID>>", cert.certid()));
  QL_trace_message(kUpdateUsers, u"Writing certificate %i.\n", cert.certid());
  if (rows->size() > 0) {
    m_connection->exec("UPDATE [ZPHCertificates] SET [Issuer]='" + B(cert.issuer()) +
                       "',[SerialNumber]='" + B(cert.serialnumber()) + "',[LDAPCertData]='" +
                       B(cert.ldapcertdata()) + "',[Certificate]='" + B(cert.certificate()) +
                       "',[CRL]=" + D(cert.crl()) + ",[TStamp]=" + D(cert.tstamp()) +
                       ",[Version]='" + B(cert.version()) + "',[CRC]=" + D(cert.crc()) +
                       " WHERE [CertId]=" + D(cert.certid()) + ";");
    return;
  }
  m_connection->exec(
      "INSERT INTO [ZPHCertificates] ([CertId],[Issuer],[SerialNumber],[LDAPCertData],"
      "[Certificate],[CRL],[TStamp],[Version],[CRC]) VALUES (" +
      D(cert.certid()) + ", '" + B(cert.issuer()) + "','" + B(cert.serialnumber()) + "','" +
      B(cert.ldapcertdata()) + "','" + B(cert.certificate()) + "'," + D(cert.crl()) + "," +
      D(cert.tstamp()) + ",'" + B(cert.version()) + "'," + D(cert.crc()) + ");");
}

void UserSyncExchange::writeOsToken(const proto::ZPHUserSyncRecord& record) {
  const auto& token = record.ostoken();
  const std::string owner = B(token.directoryid());
  QL_trace_message(kUpdateUsers, u"Writing OS token %i.\n", token.autoid());
  // The user keeps one OS token: the server's.
  m_connection->exec("DELETE FROM [ZPHOSToken] WHERE [DirectoryId] = '" + owner +
                     "' AND [AutoId] != '" + D(token.autoid()) + "';");
  // Matched by row id like the other tokens: a row of this id still filed under another
  // user is this token, and inserting it again would fail on every exchange.
  auto rows = m_connection->exec(withId("SELECT * FROM [ZPHOSToken] WHERE [AutoId]=<<AUTO_ID>>",
                                        "<<AUTO_ID>>", token.autoid()));
  if (rows->size() > 0) {
    // Data and KivComm were made on this machine and stay. A row that moves from another
    // user keeps them too; they were protected for that user and no longer open, so the
    // first OS-token logon fails and removes them, and the token is set up again.
    m_connection->exec("UPDATE [ZPHOSToken] SET [DirectoryId]='" + owner + "',[WrappedKeys]='" +
                       B(token.wrappedkeys()) + "',[Version]='" + B(token.version()) +
                       "',[TStamp]=" + D(token.tstamp()) + ",[CRC]=" + D(token.crc()) +
                       " WHERE [AutoId]=" + D(token.autoid()) + ";");
    return;
  }
  m_connection->exec(
      "INSERT INTO [ZPHOsToken] ([AutoID],[DirectoryId],[Data],[WrappedKeys],[KivComm],[Version],"
      "[TStamp],[CRC]) VALUES (" +
      D(token.autoid()) + ",'" + owner + "','','" + B(token.wrappedkeys()) + "','','" +
      B(token.version()) + "'," + D(token.tstamp()) + "," + D(token.crc()) + ");");
}

// The record carries all of the user's assignments: whatever the user had is replaced, also
// by none.
void UserSyncExchange::writeKeyAssignments(const proto::ZPHUserSyncRecord& record) {
  m_connection->exec("DELETE FROM [ZPHKeyAssignments] where [DirectoryId]='" +
                     B(record.directoryid()) + "';");
  if (record.keyassignments_size() == 0) return;
  QL_trace_message(kUpdateUsers, u"Writing %i key assignments.\n", record.keyassignments_size());
  for (const auto& assignment : record.keyassignments()) {
    auto rows =
        m_connection->exec(withId("SELECT * FROM [ZPHKeyAssignments] WHERE [AutoID] = <<AUTO_ID>>",
                                  "<<AUTO_ID>>", assignment.autoid()));
    if (rows->size() > 0) {
      m_connection->exec("UPDATE [ZPHKeyAssignments] SET [DirectoryId]='" +
                         B(assignment.directoryid()) + "',[KeyGUID]='" + B(assignment.keyguid()) +
                         "',[TokenType]=" + D(assignment.tokentype()) +
                         ",[TokenMake]=" + D(assignment.tokenmake()) +
                         " WHERE [AutoId]=" + D(assignment.autoid()) + ";");
    } else {
      m_connection->exec(
          "INSERT INTO [ZPHKeyAssignments] ([AutoID],[DirectoryId],[KeyGUID],[TokenType],"
          "[TokenMake]) VALUES (" +
          D(assignment.autoid()) + ",'" + B(assignment.directoryid()) + "','" +
          B(assignment.keyguid()) + "'," + D(assignment.tokentype()) + "," +
          D(assignment.tokenmake()) + ");");
    }
  }
}

std::string UserSyncExchange::getUpdatedUsers(const std::string& requests) {
  proto::ZPHUserDataRecordsRequestList list;
  // Used as far as it was read.
  (void)list.ParsePartialFromString(requests);
  proto::ZPHUserSyncRecordList answer;
  for (const auto& request : list.items()) {
    proto::ZPHUserSyncRecord* record = answer.add_items();
    record->set_directoryid(request.directoryid());
    readRecords(request, *record);
  }
  return answer.SerializePartialAsString();
}

void UserSyncExchange::readRecords(const proto::ZPHUserDataRecordsRequest& request,
                                   proto::ZPHUserSyncRecord& record) {
  const std::string& id = request.directoryid();
  if (request.user()) {
    auto rows = m_connection->exec(
        withDirectoryId("SELECT * FROM [ZPHUsers] WHERE [DirectoryId] = '<<DIRECTORY_ID>>'", id));
    auto row = rows->next();
    if (row == nullptr) return;
    auto* user = record.mutable_user();
    user->set_directoryid(decoded(*rows, "DirectoryId", row));
    user->set_samaccountname(nameBytes(*rows, "SamAccountName", row));
    user->set_userinternalnetbiosserverid(nameBytes(*rows, "UserInternalNetBiosServerID", row));
    user->set_userdn(nameBytes(*rows, "UserDN", row));
    user->set_mail(nameBytes(*rows, "Mail", row));
    user->set_displayname(nameBytes(*rows, "DisplayName", row));
    user->set_tstamp(getColumnAs<int64_t>(*rows, "TStamp", row));
    user->set_version(decoded(*rows, "Version", row));
    user->set_crc(getColumnAs<int64_t>(*rows, "CRC", row));
  }
  if (request.password()) {
    auto rows = m_connection->exec(withDirectoryId(
        "SELECT * FROM [ZPHPasswordToken] WHERE [DirectoryId] = '<<DIRECTORY_ID>>'", id));
    auto row = rows->next();
    if (row == nullptr) return;
    auto* token = record.mutable_password();
    token->set_autoid(getColumnAs<int>(*rows, "AutoID", row));
    token->set_data(decoded(*rows, "Data", row));
    token->set_failedattempts(getAttemptCounter(*rows, "FailedAttempts", row));
    token->set_state(getColumnAs<int>(*rows, "State", row));
    token->set_timeout(getColumnAs<bool>(*rows, "Timeout", row));
    token->set_timeoutperiod(getColumnAs<int>(*rows, "TimeoutPeriod", row));
    token->set_directoryid(decoded(*rows, "DirectoryId", row));
    token->set_useraction(getColumnAs<int>(*rows, "UserAction", row));
    token->set_tstamp(getColumnAs<int64_t>(*rows, "TStamp", row));
    token->set_version(decoded(*rows, "Version", row));
    token->set_crc(getColumnAs<int64_t>(*rows, "CRC", row));
  }
  if (request.smartcard()) {
    auto rows = m_connection->exec(withDirectoryId(
        "SELECT * FROM [ZPHSmartcardPKIToken] WHERE [DirectoryId] = '<<DIRECTORY_ID>>'", id));
    auto row = rows->next();
    if (row == nullptr) return;
    auto* card = record.mutable_smartcard();
    card->set_autoid(getColumnAs<int>(*rows, "AutoID", row));
    card->set_authdata(decoded(*rows, "AuthData", row));
    card->set_recoverydata(decoded(*rows, "RecoveryData", row));
    card->set_failedattempts(getAttemptCounter(*rows, "FailedAttempts", row));
    card->set_state(getColumnAs<int>(*rows, "State", row));
    card->set_timeout(getColumnAs<bool>(*rows, "Timeout", row));
    card->set_timeoutperiod(getColumnAs<int>(*rows, "TimeoutPeriod", row));
    card->set_directoryid(decoded(*rows, "DirectoryId", row));
    card->set_certid(getColumnAs<int>(*rows, "CertId", row));
    card->set_useraction(getColumnAs<int>(*rows, "UserAction", row));
    card->set_tstamp(getColumnAs<int64_t>(*rows, "TStamp", row));
    card->set_version(decoded(*rows, "Version", row));
    card->set_crc(getColumnAs<int64_t>(*rows, "CRC", row));
  }
  if (request.certificate()) {
    auto rows = m_connection->exec(
        withDirectoryId("SELECT * FROM [ZPHCertificates] WHERE [CertId] = (SELECT [CertId] from "
                        "[ZPHSmartcardPKIToken] WHERE "
                        "[ZPHSmartcardPKIToken].[DirectoryId] = '<<DIRECTORY_ID>>')",
                        id));
    auto row = rows->next();
    if (row == nullptr) return;
    auto* cert = record.mutable_certificate();
    cert->set_certid(getColumnAs<int>(*rows, "CertId", row));
    cert->set_issuer(decoded(*rows, "Issuer", row));
    cert->set_serialnumber(decoded(*rows, "SerialNumber", row));
    cert->set_ldapcertdata(decoded(*rows, "LDAPCertData", row));
    cert->set_certificate(decoded(*rows, "Certificate", row));
    cert->set_crl(getColumnAs<int>(*rows, "CRL", row));
    cert->set_tstamp(getColumnAs<int64_t>(*rows, "TStamp", row));
    cert->set_version(decoded(*rows, "Version", row));
    cert->set_crc(getColumnAs<int64_t>(*rows, "CRC", row));
  }
}

}  // namespace vyr::zph::user
