#include "user/UserService.h"

#include <string>
#include <utility>
#include <vector>

#include "base/Context.h"
#include "base/Exceptions.h"
#include "base/SystemHelpers.h"
#include "clients/JX_core_com.h"
#include "db/UserDbSchema.h"
#include "framework/QL_trace.h"
#include "proto/InitializeToken.pb.h"
#include "proto/UserProtocolBuffer.pb.h"
#include "user/SqlHelpers.h"
#include "user/SyncMode.h"
#include "user/User.h"
#include "user/UserDAO.h"
#include "user/UserSyncExchange.h"

namespace vyr::zph::user {

namespace {

constexpr int kHintName = 1;
constexpr int kHintUserDN = 2;
constexpr int kHintUUID = 3;
constexpr int kHintEmail = 4;

// A criterion that execDirectoryIdQuery does not search.
constexpr const char16_t* kNotSearched = u" ";

// Every failure of the question counts as "not changed": the database is then opened as it is.
bool agentIdentityChanged() {
  const WCHAR* const name = u"vyr::zph::user::UserService::UserService";
  try {
    JX_core_com core(1);
    bool changed = false;
    HRESULT hr = core.has_agent_GUID_changed(&changed);
    if (FAILED(hr)) {
      QL_trace_message(name, u"Failed to determine if ZQ guid has changed: %08X.\n",
                       static_cast<unsigned>(hr));
      return false;
    }
    QL_trace_message(name, u"ZQ guid has %s.\n", changed ? u"changed" : u"not changed");
    return changed;
  } catch (...) {
    QL_trace_message(name, u"Failed to determine if ZQ guid has changed.\n");
    return false;
  }
}

}  // namespace

UserService::UserService(std::shared_ptr<base::Context> context) : m_context(std::move(context)) {
  QL_trace(u"vyr::zph::user::UserService::UserService", 0);
  if (m_context == nullptr)
    throw base::InvalidParameter("Unable to make context!", ZPH_FILE, __LINE__);
  const bool changed = agentIdentityChanged();
  auto connection = std::make_shared<db::DbConnection>();
  // A new agent identity means another management server: nothing stored is valid for it.
  static const std::vector<std::string> kNoUpgrades;
  connection->open(m_context->getSettings().databasePath, db::userDbCreateScript(),
                   changed ? kNoUpgrades : db::userDbUpgradeScripts(), changed);
  m_connection = std::move(connection);
}

UserService::~UserService() {
  m_connection.reset();
  m_context.reset();
}

std::shared_ptr<User> UserService::loadUser(const std::u16string& hint, int hintType, int syncMode,
                                            bool* serverReached) {
  const WCHAR* const name = u"vyr::zph::user::UserService::loadUser";
  QL_trace(name, 0);
  if (serverReached != nullptr) *serverReached = false;
  uint32_t errorCode = 0;
  std::string errorText;
  if (syncMode != Sync_None)
    syncWithServer(hint, hintType, syncMode, serverReached, errorCode, errorText);

  UserDAO dao;
  dao.setConnection(m_connection);
  auto user = std::make_shared<User>();
  try {
    dao.loadByHint(*user, hint, hintType);
  } catch (const NoSuchUser& e) {
    QL_trace_message(name, u"zphlogon dao.load threw NoSuchUser.\n");
    QL_trace_message(name, u"No such user in the database; %s \"%S\"\n", hint.c_str(),
                     e.describeStack().c_str());
    if (errorCode != 0)
      throw authprovider::ServerException(errorText, ZPH_FILE, __LINE__, errorCode);
    throw;
  } catch (...) {
    QL_trace_message(name, u"zphlogon dao.load threw an error other than NoSuchUser.\n");
    QL_trace_message(name,
                     u"Unrecognised error from the local database when trying to get user %s.\n",
                     hint.c_str());
    throw;
  }
  QL_trace_message(name, u"zphlogon dao.load did not throw.\n");
  return user;
}

void UserService::storeUser(const std::shared_ptr<User>& user, bool withTokens) {
  const WCHAR* const name = u"vyr::zph::user::UserService::storeUser";
  QL_trace(name, 0);
  if (user == nullptr)
    throw base::InvalidParameter("NULL passed to storeUser!", ZPH_FILE, __LINE__);
  try {
    UserDAO dao;
    dao.setConnection(m_connection);
    dao.store(*user, withTokens);
  } catch (...) {
    QL_trace_message(name,
                     u"Unrecognised error from the local database when trying to set user.\n");
    throw;
  }
}

LoggedUserRecord UserService::getLastUserLogon() {
  QL_trace(u"vyr::zph::user::UserService::getLastUserLogon", 0);
  // On an empty table the aggregate below answers one row of NULLs; count first.
  auto counted = m_connection->exec("SELECT count(*) FROM [ZPHLoggedUsers];");
  auto countRow = counted->next();
  if (countRow == nullptr || getColumnAs<int64_t>(*counted, 0, countRow) == 0)
    throw NoSuchRecordFound("No logged user record found", ZPH_FILE, __LINE__);
  auto rows =
      m_connection->exec("SELECT [DirectoryId], max([TStamp]), [Count] FROM [ZPHLoggedUsers];");
  auto row = rows->next();
  if (row == nullptr) throw NoSuchRecordFound("No logged user record found", ZPH_FILE, __LINE__);
  LoggedUserRecord record;
  record.DirectoryId = base64DecodeWide(rows->getColumn("DirectoryId", row));
  record.TStamp = getColumnAs<int64_t>(*rows, "max([TStamp])", row);
  record.Count = getColumnAs<int>(*rows, "Count", row);
  return record;
}

void UserService::setLastUserLogon(const std::u16string& directoryId) {
  QL_trace(u"vyr::zph::user::UserService::setLastUserLogon", 0);
  const std::string bytes = wideToUtf16Bytes(directoryId);
  const std::string stored = base64Encode(bytes);
  const int64_t now = base::currentTimeMillis();
  std::string select = "SELECT * FROM [ZPHLoggedUsers] WHERE [DirectoryId] = '<<DIRECTORY_ID>>'";
  replacePlaceholder(select, "<<DIRECTORY_ID>>", bytes, true);
  auto rows = m_connection->exec(select);
  if (auto row = rows->next()) {
    const int count = getColumnAs<int>(*rows, "Count", row);
    m_connection->exec("UPDATE [ZPHLoggedUsers] SET [TStamp]=" + std::to_string(now) + ",[Count]=" +
                       std::to_string(count + 1) + " WHERE [DirectoryId]='" + stored + "';");
  } else {
    m_connection->exec("INSERT INTO [ZPHLoggedUsers] ([DirectoryId],[TStamp],[Count]) VALUES ('" +
                       stored + "'," + std::to_string(now) + ",1);");
  }
}

std::string UserService::hint_to_directoryId(const std::u16string& hint, int hintType,
                                             proto::ZPHUserTimestamps* searchHints) {
  std::string found;
  switch (hintType) {
    case kHintName: {
      if (searchHints != nullptr)
        searchHints->mutable_searchhints()->set_logonname(wide_to_utf8(hint));
      std::u16string domain;
      std::u16string account;
      if (!splitString(hint, domain, account, u"\\")) return {};
      found = execDirectoryIdQuery(kNotSearched, domain, account, kNotSearched, m_connection);
      break;
    }
    case kHintUserDN:
      if (searchHints != nullptr) {
        searchHints->mutable_searchhints()->set_logonname("");
        searchHints->mutable_searchhints()->set_userdn(wide_to_utf8(hint));
      }
      found = execDirectoryIdQuery(hint, kNotSearched, kNotSearched, kNotSearched, m_connection);
      break;
    case kHintUUID:
      return wideToUtf16Bytes(hint);
    case kHintEmail:
      if (searchHints != nullptr) {
        searchHints->mutable_searchhints()->set_logonname("");
        searchHints->mutable_searchhints()->set_mail(wide_to_utf8(hint));
      }
      found = execDirectoryIdQuery(kNotSearched, kNotSearched, kNotSearched, hint, m_connection);
      break;
    default:
      QL_trace_message(u"vyr::zph::user::UserService::hint_to_directoryId",
                       u"Don't recognise hint enum %i.\n", hintType);
      return {};
  }
  return base64Decode(found);
}

bool UserService::update_os_token(const std::string& directoryId, const std::string& column,
                                  const std::string& value) {
  const WCHAR* const name = u"vyr::zph::user::UserService::update_os_token";
  QL_trace(name, 0);
  try {
    std::string select = "SELECT * FROM [ZPHOSToken] WHERE [DirectoryId] = '<<DIRECTORY_ID>>'";
    replacePlaceholder(select, "<<DIRECTORY_ID>>", directoryId, true);
    if (m_connection->exec(select)->size() == 0) return false;
    m_connection->exec("UPDATE [ZPHOSToken] SET [" + column + "]='" + base64Encode(value) + "'" +
                       " WHERE [DirectoryId]='" + base64Encode(directoryId) + "';");
    return true;
  } catch (...) {
    QL_trace_message(name, u"OS Token database update failed.\n");
    return false;
  }
}

bool UserService::add_ikey_to_os_token(
    const std::string& directoryId, const com::varnok::zph::protocolBuffers::EncryptedData& data) {
  QL_trace(u"vyr::zph::user::UserService::add_ikey_to_os_token", 0);
  return update_os_token(directoryId, "Data", data.data());
}

bool UserService::add_user_key_to_os_token(const std::u16string& directoryId,
                                           const std::string& key) {
  QL_trace(u"vyr::zph::user::UserService::add_user_key_to_os_token", 0);
  return update_os_token(wideToUtf16Bytes(directoryId), "KivComm", key);
}

bool UserService::remove_os_token_data(const std::u16string& directoryId) {
  QL_trace(u"vyr::zph::user::UserService::remove_os_token_data", 0);
  try {
    m_connection->exec("DELETE FROM [ZPHOSToken] where [DirectoryId]='" +
                       base64Encode(directoryId) + "';");
    return true;
  } catch (...) {
    // The connection has traced the failure.
    return false;
  }
}

std::string UserService::getUserTimestamps(const std::u16string& hint, int hintType) {
  QL_trace(u"vyr::zph::user::UserService::getUserTimestamps", 0);
  proto::ZPHUserTimestampsList list;
  proto::ZPHUserTimestamps* item = list.add_items();
  const std::string directoryId = hint_to_directoryId(hint, hintType, item);
  UserSyncExchange(m_connection).fillTimestamps(*item, directoryId);
  return list.SerializePartialAsString();
}

void UserService::updateUsers(const proto::ZPHUserSyncRecordList& records) {
  QL_trace(u"vyr::zph::user::UserService::updateUsers", 0);
  UserSyncExchange(m_connection).updateUsers(records);
}

std::string UserService::getUpdatedUsers(const std::string& requests) {
  QL_trace(u"vyr::zph::user::UserService::getUpdatedUsers", 0);
  return UserSyncExchange(m_connection).getUpdatedUsers(requests);
}

std::string execDirectoryIdQuery(const std::u16string& userDN, const std::u16string& netbios,
                                 const std::u16string& samAccountName, const std::u16string& mail,
                                 const std::shared_ptr<db::DbConnection>& connection) {
  QL_trace(u"vyr::zph::user::execDirectoryIdQuery", 0);
  if (connection == nullptr)
    throw base::InvalidParameter("NULL passed to execDirectoryIdQuery!", ZPH_FILE, __LINE__);
  std::string sql =
      "SELECT [DirectoryId] FROM [ZPHUsers] WHERE [UserDN] = '<<USERDN>>' OR "
      "([UserInternalNetBiosServerID] = '<<NETBIOS>>' AND [SamAccountName] = '<<SAM>>') OR "
      "[Mail] = '<<MAIL>>'";
  fillPlaceholders(sql, {{"<<USERDN>>", wide_to_utf8(userDN), false},
                         {"<<NETBIOS>>", wide_to_utf8(netbios), false},
                         {"<<SAM>>", wide_to_utf8(samAccountName), false},
                         {"<<MAIL>>", wide_to_utf8(mail), false}});
  try {
    auto rows = connection->exec(sql);
    if (rows->size() != 1) return {};
    return rows->getColumn(0, rows->next());
  } catch (...) {
    return {};
  }
}

int64_t execTimeStampQuery(const std::string& sqlTemplate, const std::string& directoryId,
                           const std::shared_ptr<db::DbConnection>& connection) {
  QL_trace(u"vyr::zph::user::execTimeStampQuery", 0);
  if (connection == nullptr)
    throw base::InvalidParameter("NULL passed to execTimeStampQuery!", ZPH_FILE, __LINE__);
  std::string sql = sqlTemplate;
  replacePlaceholder(sql, "<<DIRECTORY_ID>>", directoryId, true);
  auto rows = connection->exec(sql);
  if (rows->size() != 1) throw db::ExecDatabaseFailed("One record expected", ZPH_FILE, __LINE__);
  return getColumnAs<int64_t>(*rows, 0, rows->next());
}

}  // namespace vyr::zph::user
