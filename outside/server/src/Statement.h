// A prepared SQLite statement with bound parameters (RAII), for the server's store.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zph::server {

class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1 in the order they are bound.
  Statement& bind(int64_t v);
  Statement& bind(const std::string& bytes);  // a BLOB, also when empty
  Statement& bind_null();
  Statement& bind_optional(bool present, const std::string& bytes) {
    return present ? bind(bytes) : bind_null();
  }
  Statement& bind_optional(bool present, int64_t v) { return present ? bind(v) : bind_null(); }

  // True while there is a row; throws StoreError on failure.
  bool step();
  // Runs a statement that returns no rows.
  void run() {
    while (step()) {
    }
  }

  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  int32_t int32(int col) const { return static_cast<int32_t>(sqlite3_column_int64(stmt_, col)); }
  std::string bytes(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int next_param_ = 1;
};

}  // namespace zph::server
