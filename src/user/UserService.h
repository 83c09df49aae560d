// The single entry to the local user database for the rest of the system. Made on the
// caller's stack for one operation: the constructor opens the database (creating, upgrading
// or rebuilding it), the destructor drops the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "db/DbConnection.h"

namespace vyr::zph::base {
class Context;
}
namespace vyr::zph::user::proto {
class ZPHUserTimestamps;
class ZPHUserSyncRecordList;
}  // namespace vyr::zph::user::proto
namespace com::varnok::zph::protocolBuffers {
class EncryptedData;
}

namespace vyr::zph::user {

class User;

// The user with the greatest logon time stamp in ZPHLoggedUsers.
struct LoggedUserRecord {
  std::u16string DirectoryId;
  // Milliseconds since 1970-01-01 UTC.
  int64_t TStamp = 0;
  int Count = 0;
};

class UserService {
 public:
  // Raises InvalidParameter "Unable to make context!" for a null context, and the open
  // errors of the database.
  explicit UserService(std::shared_ptr<base::Context> context);
  UserService(const UserService&) = delete;
  UserService& operator=(const UserService&) = delete;
  virtual ~UserService();

  // hintType as HintType (1 "DOMAIN\account", 2 distinguished name, 3 directory id, 4 mail);
  // syncMode as SyncMode. *serverReached (when given) tells whether the server answered.
  // Raises NoSuchUser, ServerException and the database's errors.
  std::shared_ptr<User> loadUser(const std::u16string& hint, int hintType, int syncMode,
                                 bool* serverReached);
  // The user row, and with withTokens every token row and key assignment.
  void storeUser(const std::shared_ptr<User>& user, bool withTokens);

  // NoSuchRecordFound "No logged user record found" when nobody has logged on yet.
  LoggedUserRecord getLastUserLogon();
  void setLastUserLogon(const std::u16string& directoryId);

  // The user's DirectoryId as UTF-16LE bytes, empty when the hint finds no single user. With
  // searchHints given, hints by name, distinguished name and mail are also written there.
  std::string hint_to_directoryId(const std::u16string& hint, int hintType,
                                  proto::ZPHUserTimestamps* searchHints);

  // OS-token columns of the user's rows; false when the user has no OS-token row or the
  // database fails. directoryId is UTF-16LE bytes.
  bool update_os_token(const std::string& directoryId, const std::string& column,
                       const std::string& value);
  // The key the server protected for this machine's OS-token key pair, into "Data".
  bool add_ikey_to_os_token(const std::string& directoryId,
                            const com::varnok::zph::protocolBuffers::EncryptedData& data);
  // The OS-token private key under the data-protection API, into "KivComm".
  bool add_user_key_to_os_token(const std::u16string& directoryId, const std::string& key);
  bool remove_os_token_data(const std::u16string& directoryId);

  // The exchange with the server: what this machine holds for one user (a serialised
  // ZPHUserTimestampsList), the server's records written into the store, and the records
  // the server asks for (a serialised ZPHUserDataRecordsRequestList in, a serialised
  // ZPHUserSyncRecordList out, empty when there is nothing to send).
  std::string getUserTimestamps(const std::u16string& hint, int hintType);
  void updateUsers(const proto::ZPHUserSyncRecordList& records);
  std::string getUpdatedUsers(const std::string& requests);

  const std::shared_ptr<db::DbConnection>& getConnection() const { return m_connection; }

 private:
  // The server path of loadUser: the time-stamp request and the wait for the server's
  // records (UserServiceSync.cpp).
  void syncWithServer(const std::u16string& hint, int hintType, int syncMode, bool* serverReached,
                      uint32_t& errorCode, std::string& errorText);

  std::shared_ptr<base::Context> m_context;
  std::shared_ptr<db::DbConnection> m_connection;
};

// The Base64 DirectoryId of the one ZPHUsers row that matches the distinguished name, or
// the domain and account name, or the mail (a single blank searches nothing); empty when no
// row or several match, or the query fails. InvalidParameter for a null connection.
std::string execDirectoryIdQuery(const std::u16string& userDN, const std::u16string& netbios,
                                 const std::u16string& samAccountName, const std::u16string& mail,
                                 const std::shared_ptr<db::DbConnection>& connection);

// The single number a template holding "<<DIRECTORY_ID>>" answers for the identifier (UTF-16LE
// bytes). ExecDatabaseFailed "One record expected" unless exactly one row comes back.
int64_t execTimeStampQuery(const std::string& sqlTemplate, const std::string& directoryId,
                           const std::shared_ptr<db::DbConnection>& connection);

}  // namespace vyr::zph::user
