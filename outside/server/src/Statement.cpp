/*
 * Wraps one prepared SQLite statement and turns error codes into StoreError. Each bind call fills
 * the next placeholder through next_param_, so values must be bound in SQL order, before the first
 * step. After step returns true, columns can be read.
 */
#include "Statement.h"

#include "server/ServerStore.h"

namespace zph::server {

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
    throw StoreError(std::string("prepare failed: ") + sqlite3_errmsg(db));
}

namespace {
void check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw StoreError(std::string("bind failed: ") + sqlite3_errmsg(db));
}
}  // namespace

Statement& Statement::bind(int64_t v) {
  check_bind(db_, sqlite3_bind_int64(stmt_, next_param_++, v));
  return *this;
}

Statement& Statement::bind(const std::string& bytes) {
  // A non-null pointer keeps an empty value an empty BLOB rather than NULL.
  static const char kEmpty = 0;
  const char* p = bytes.empty() ? &kEmpty : bytes.data();
  check_bind(db_, sqlite3_bind_blob64(stmt_, next_param_++, p, bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null() {
  check_bind(db_, sqlite3_bind_null(stmt_, next_param_++));
  return *this;
}

// True means a row is ready; false means the statement has finished.
bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw StoreError(std::string("statement failed: ") + sqlite3_errmsg(db_));
}

// Returns a copy, so it outlives the next step. NULL and an empty BLOB both give an empty string.
std::string Statement::bytes(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

}  // namespace zph::server
