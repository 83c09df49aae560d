// SQLite's default file layer with one kind of call failing, as a full disk, a failing read
// or an allocation failing inside the layer makes the real one fail. Default while it lives.
#pragma once

#include <sqlite3.h>

namespace dbtest {

class FailingVfs {
 public:
  enum Call { kOpenMainDb, kRead, kWrite };

  // Every such call answers result (an SQLite result code); all others pass to the layer
  // that was the default before.
  FailingVfs(Call call, int result);
  ~FailingVfs();
  FailingVfs(const FailingVfs&) = delete;
  FailingVfs& operator=(const FailingVfs&) = delete;

  int failures() const { return failures_; }

 private:
  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* outFlags);

  sqlite3_vfs vfs_{};
  sqlite3_vfs* below_ = nullptr;
  Call call_;
  int result_;
  int failures_ = 0;

  friend struct FailingFile;
};

}  // namespace dbtest
