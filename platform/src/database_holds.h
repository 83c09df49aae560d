// What the database file layer holds, for the file functions that must not open a
// descriptor on such a file: closing it would drop the process's SQLite locks.
#pragma once

#include <sys/types.h>

namespace zph::platform::detail {
// True while a connection of this process has the database file open.
bool database_held_by_process(dev_t device, ino_t inode);
}  // namespace zph::platform::detail
