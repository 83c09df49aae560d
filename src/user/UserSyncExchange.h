// The local side of the user-record exchange with the management server, on one connection:
// the time stamps of what this machine holds, the server's records written into every table,
// and the records the server asks for read back out. No statement runs in a transaction, so a
// failure leaves everything before it in effect; the database is a cache the next exchange
// refills.
#pragma once

#include <memory>
#include <string>

#include "db/DbConnection.h"

namespace vyr::zph::user::proto {
class ZPHUserTimestamps;
class ZPHUserSyncRecord;
class ZPHUserSyncRecordList;
class ZPHUserDataRecordsRequest;
}  // namespace vyr::zph::user::proto

namespace vyr::zph::user {

class UserSyncExchange {
 public:
  explicit UserSyncExchange(std::shared_ptr<db::DbConnection> connection);

  // Field 1 is the identifier (UTF-16LE bytes, possibly empty), field 2 the user row's
  // TStamp or 0; a token kind reports its TStamp only when the user has exactly one row.
  void fillTimestamps(proto::ZPHUserTimestamps& item, const std::string& directoryId);
  // Raises the database's errors; statements before the failure stay in effect.
  void updateUsers(const proto::ZPHUserSyncRecordList& records);
  // requests: a serialised ZPHUserDataRecordsRequestList, used as far as it parses. The
  // answer is a serialised ZPHUserSyncRecordList, empty for an empty list.
  std::string getUpdatedUsers(const std::string& requests);

 private:
  void writeUser(const proto::ZPHUserSyncRecord& record);
  void writeSmartcard(const proto::ZPHUserSyncRecord& record);
  void writePassword(const proto::ZPHUserSyncRecord& record);
  void writeCertificate(const proto::ZPHUserSyncRecord& record);
  void writeOsToken(const proto::ZPHUserSyncRecord& record);
  void writeKeyAssignments(const proto::ZPHUserSyncRecord& record);
  // Fills the wanted records in order; stops at the first that has no row.
  void readRecords(const proto::ZPHUserDataRecordsRequest& request,
                   proto::ZPHUserSyncRecord& record);

  std::shared_ptr<db::DbConnection> m_connection;
};

}  // namespace vyr::zph::user
