#include "db/DbConnection.h"

#include <sqlite3.h>

#include <cstdint>

#include "base/Exceptions.h"
#include "framework/QL_trace.h"

namespace vyr::zph::db {

namespace {

constexpr const WCHAR* kExecName = u"vyr::zph::db::DbConnection::exec";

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
    QL_trace_message(kExecName, u"0x%.8x Exec succeeded %s found %i records.\n", handleValue(handle),
                     records->size() > 0 ? u"and" : u"BUT", static_cast<int>(records->size()));
    return records;
  }

  m_impl->lastResult = result;
  QL_trace_message(kExecName, u"0x%.8x Exec FAILED!!! with error %i.\n", handleValue(handle), result);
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

}  // namespace vyr::zph::db
