// One SQLite connection to the user database, shared by the user service and the data-access
// objects of one operation. Values are written into complete SQL texts (see user/SqlHelpers.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/RecordSet.h"

struct sqlite3;

namespace vyr::zph::db {

// Holds the handle; the last owner closes it.
class DbConnectionImpl {
 public:
  DbConnectionImpl() = default;
  DbConnectionImpl(const DbConnectionImpl&) = delete;
  DbConnectionImpl& operator=(const DbConnectionImpl&) = delete;
  ~DbConnectionImpl();

  void close();

  sqlite3* handle = nullptr;
  // The SQLite result of the last open or exec, so that a failure of the file itself can be
  // told apart from one of the moment (a lock, no descriptor, a full disk).
  int lastResult = 0;
};

class DbConnection {
 public:
  DbConnection();
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;
  virtual ~DbConnection();

  // Opens the file at path (ANSI text), upgrading it with the scripts from its version on,
  // or deleting and recreating it with createScript when forceDelete asks for it or the file
  // is unusable (absent, not a database, damaged, or its version or upgrades fail on its
  // schema). Any other failure is raised as it came and leaves the file as it is.
  void open(const std::string& path, const std::string& createScript,
            const std::vector<std::string>& upgradeScripts, bool forceDelete);

  // Runs every statement of the text; every row of every statement lands in the result.
  std::shared_ptr<RecordSet> exec(const std::string& sql);

 private:
  void openFile(const std::string& path, const char* failurePrefix);
  int readUserVersion();
  bool hasTables();
  void rebuild(const std::string& path, const std::string& createScript);

  std::shared_ptr<DbConnectionImpl> m_impl;
};

// The statement as traces and failure messages show it: the content of every quoted literal
// replaced by one '*'.
std::string sqlTraceForm(const std::string& sql);

}  // namespace vyr::zph::db
