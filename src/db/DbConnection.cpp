#include "db/DbConnection.h"

#include <sqlite3.h>

#include <cstdint>

#include "base/Exceptions.h"
#include "framework/QL_path.h"
#include "framework/QL_string.h"
#include "framework/QL_trace.h"
#include "platform/files.h"
#include "platform/system_messages.h"
#include "user/SqlHelpers.h"

namespace vyr::zph::db {

namespace {

constexpr const WCHAR* kExecName = u"vyr::zph::db::DbConnection::exec";
constexpr const WCHAR* kOpenName = u"vyr::zph::db::DbConnection::open";

// Every instance of the provider shares the file and holds it only for its own statements,
// so a statement that meets another's lock waits for it; failing at once would lose a write
// (the last logon) or turn a known user into an unknown one. The bound keeps a lock held by
// a stuck peer from hanging the caller.
constexpr int kBusyWaitMs = 5000;

unsigned handleValue(sqlite3* handle) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle));
}

int execRowCallback(void* context, int count, char** values, char** names) {
  auto* records = static_cast<RecordSet*>(context);
  if (records == nullptr) return -1;
  try {
    if (!records->hasColumns()) records->setColumns(count, names);
    records->addRow(count, values);
    return 0;
  } catch (...) {
    return -1;
  }
}

enum class OpenStep { kOpening, kSchema };

// A file or folder that is not there: nothing to lose by building it.
bool isAbsent(const QL_string& path) {
  if (GetFileAttributesW(path.wstr()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Only a file that nobody can use is rebuilt: absent, not a database, damaged, or with a
// version or schema the upgrades cannot take. Any other failure (a lock, no descriptor left,
// no write access, a failing or full disk, no memory) says nothing about the file, which
// another instance may be using; deleting it then would lose every local row.
bool isUnusable(OpenStep step, int result, const QL_string& path) {
  const int primary = result & 0xFF;
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) return true;
  if (step == OpenStep::kOpening) return primary == SQLITE_CANTOPEN && isAbsent(path);
  // SQLITE_OK here: the statements ran but the version could not be read from their answer.
  return primary == SQLITE_OK || primary == SQLITE_ERROR;
}

std::string systemMessage(DWORD error) {
  WCHAR text[512] = {};
  if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                     text, sizeof(text) / sizeof(text[0]), nullptr) == 0)
    return "Error " + std::to_string(error);
  QL_string message(text);
  return message.to_ansi();
}

}  // namespace

std::string sqlTraceForm(const std::string& sql) {
  std::string out;
  out.reserve(sql.size());
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i++];
    out.push_back(c);
    if (c != '\'') continue;
    // Skip the literal's content; a doubled quote belongs to it.
    while (i < sql.size()) {
      if (sql[i] == '\'') {
        if (i + 1 < sql.size() && sql[i + 1] == '\'') {
          i += 2;
          continue;
        }
        break;
      }
      ++i;
    }
    out.push_back('*');
    if (i < sql.size()) out.push_back(sql[i++]);
  }
  return out;
}

DbConnectionImpl::~DbConnectionImpl() { close(); }

void DbConnectionImpl::close() {
  if (handle != nullptr) sqlite3_close(handle);
  handle = nullptr;
}

DbConnection::DbConnection() : m_impl(std::make_shared<DbConnectionImpl>()) {}

DbConnection::~DbConnection() = default;

std::shared_ptr<RecordSet> DbConnection::exec(const std::string& sql) {
  auto records = std::make_shared<RecordSet>();
  sqlite3* handle = m_impl->handle;
  std::string traced = sqlTraceForm(sql);
  QL_trace_message(kExecName, u"0x%.8x Executing string %S\n", handleValue(handle), traced.c_str());

  int result;
  char* error = nullptr;
  if (handle == nullptr) {
    result = SQLITE_MISUSE;
  } else if (sql.find('\0') != std::string::npos) {
    // SQLite would silently run only the text before the zero byte.
    result = SQLITE_MISUSE;
    error = sqlite3_mprintf("statement text holds a zero byte");
  } else {
    result = sqlite3_exec(handle, sql.c_str(), execRowCallback, records.get(), &error);
  }
  if (result == SQLITE_OK) {
    m_impl->lastResult = SQLITE_OK;
    QL_trace_message(kExecName, u"0x%.8x Exec succeeded %s found %i records.\n",
                     handleValue(handle), records->size() > 0 ? u"and" : u"BUT",
                     static_cast<int>(records->size()));
    return records;
  }

  m_impl->lastResult = result;
  QL_trace_message(kExecName, u"0x%.8x Exec FAILED!!! with error %i.\n", handleValue(handle),
                   result);
  std::string message = std::string("Failed to execute error is :") + sqlite3_errstr(result);
  if (error != nullptr) {
    // SQLite's message may quote part of a literal, so it is masked as the statement is.
    message += " and error message is : " + sqlTraceForm(error);
    sqlite3_free(error);
  }
  message += ", SQL={" + traced + "}";
  // A failed script would otherwise leave its transaction open, and every later statement
  // of this connection would join it and be lost when the connection closes.
  if (handle != nullptr && !sqlite3_get_autocommit(handle))
    sqlite3_exec(handle, "ROLLBACK;", nullptr, nullptr, nullptr);
  if (records->size() > 0) {
    QL_trace_message(kExecName, u"0x%.8x Exec failed but found %i records.\n", handleValue(handle),
                     static_cast<int>(records->size()));
    QL_trace_message(kExecName, u"%S.\n", message.c_str());
  } else {
    QL_trace_message(kExecName, u"0x%.8x Exec failed and found no records.\n", handleValue(handle));
  }
  throw ExecDatabaseFailed(message, ZPH_FILE, __LINE__);
}

void DbConnection::openFile(const std::string& path, const char* failurePrefix) {
  m_impl->close();
  sqlite3* handle = nullptr;
  int result = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
  m_impl->handle = handle;
  m_impl->lastResult = result;
  if (result == SQLITE_OK) {
    sqlite3_busy_timeout(handle, kBusyWaitMs);
    return;
  }
  m_impl->close();
  const char* text = sqlite3_errstr(result);
  throw OpenDatabaseFailed(std::string(failurePrefix) + (text != nullptr ? text : "unknown"),
                           ZPH_FILE, __LINE__);
}

int DbConnection::readUserVersion() {
  auto records = exec("PRAGMA user_version;");
  if (records->size() != 1)
    throw OpenDatabaseFailed("Failed to get user_version", ZPH_FILE, __LINE__);
  return user::getColumnAs<int>(*records, "user_version", records->next());
}

bool DbConnection::hasTables() {
  auto records = exec("SELECT count(*) FROM sqlite_master;");
  return records->size() == 1 && user::getColumnAs<int64_t>(*records, 0, records->next()) > 0;
}

void DbConnection::open(const std::string& path, const std::string& createScript,
                        const std::vector<std::string>& upgradeScripts, bool forceDelete) {
  QL_trace(kOpenName, 1);
  if (path.empty()) throw OpenDatabaseFailed("No database path given", ZPH_FILE, __LINE__);
  QL_string widePath(path.c_str());
  if (forceDelete) {
    QL_trace_message(kOpenName, u"Force delete: Deleting db file and recreating...\n");
    if (!DeleteFileW(widePath.wstr())) {
      DWORD error = GetLastError();
      // A machine that never had the folder has no file to delete either.
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
        throw OpenDatabaseFailed(systemMessage(error), ZPH_FILE, __LINE__);
    }
  }
  OpenStep step = OpenStep::kOpening;
  try {
    openFile(path, "Failed to open database error is: ");
    step = OpenStep::kSchema;
    int version = readUserVersion();
    if (!hasTables()) {
      // An empty file reads as version 0 but holds nothing for the upgrades to build on.
      exec(createScript);
      return;
    }
    for (uint32_t i = static_cast<uint32_t>(version); i < upgradeScripts.size(); ++i) {
      QL_trace_message(kOpenName, u"Updating sql schema to version %ld\n", static_cast<long>(i));
      exec(upgradeScripts[i]);
    }
    return;
  } catch (base::ExceptionStack&) {
    m_impl->close();
    if (!isUnusable(step, m_impl->lastResult, widePath)) {
      QL_trace_message(kOpenName, u"SQLite result %i says nothing about the file: kept.\n",
                       m_impl->lastResult);
      throw;
    }
  }
  rebuild(path, createScript);
}

void DbConnection::rebuild(const std::string& path, const std::string& createScript) {
  QL_string widePath(path.c_str());
  QL_trace_message(kOpenName, u"Deleting db file and recreating...\n");
  if (!DeleteFileW(widePath.wstr())) {
    QL_trace_message(kOpenName, u"Failed to delete %S:", path.c_str());
    QL_trace_last_error(kOpenName);
  }
  QL_path folder = QL_path(widePath).parent();
  if (!folder.is_empty() && !folder.create_directories())
    throw OpenDatabaseFailed("Failed to create path for " + path, ZPH_FILE, __LINE__);
  // The platform gives the file the access every instance needs when it is first opened.
  HANDLE created =
      CreateFileW(widePath.wstr(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (created == INVALID_HANDLE_VALUE)
    QL_trace_message(kOpenName, u"Failed to create database file with error %i\n",
                     static_cast<int>(GetLastError()));
  else
    CloseHandle(created);
  openFile(path, "Failed to open/create database error is: ");
  exec(createScript);
}

}  // namespace vyr::zph::db
