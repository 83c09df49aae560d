// SQLite's default file layer for this platform. It maps the Windows-form paths the system
// hands to SQLite (ANSI text) onto the root, and gives database files the Windows rule that
// an open file cannot be deleted: every connection holds a shared flock on its database for
// its life, which DeleteFileW's exclusive flock (files.cpp) meets as a sharing violation.
// I/O itself is SQLite's own unix layer, so its fcntl locks work as always beside the flock.
#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/codepage.h"
#include "database_holds.h"
#include "platform/paths.h"
#include "platform/settings.h"

namespace {

// One descriptor per database file and process carries the flock. Closing any descriptor
// of a file drops the process's fcntl locks on it, so this one is closed only when the
// process's last connection to the file has closed.
struct Hold {
  int fd = -1;
  int connections = 0;
  // Taken for an empty file, so nobody sees it before its first transaction has built it.
  bool exclusive = false;
};

std::mutex g_holdsLock;
std::map<std::pair<dev_t, ino_t>, Hold> g_holds;
sqlite3_vfs* g_unix = nullptr;

struct HeldFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::pair<dev_t, ino_t> key;
  bool held;
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Only what lies under the common application-data folder is machine-wide, as that
// folder's inherited access makes it on Windows; every other database (a stand-in's own
// store) keeps the owner-only mode it was created with.
bool underCommonAppData(const std::string& path) {
  const std::string common = zph::platform::map_path(zph::platform::common_app_data_folder());
  struct stat shared {};
  if (common.empty() || stat(common.c_str(), &shared) != 0) return false;
  std::string folder = path;
  for (size_t slash = folder.find_last_of('/'); slash != std::string::npos && slash > 0;
       slash = folder.find_last_of('/')) {
    folder.resize(slash);
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0 && sameFile(st, shared)) return true;
  }
  return false;
}

// The database folder is shared by every instance: group-writable so each can write the
// journal beside the file, setgid so the journal keeps the group, sticky so that nobody
// but the owner can delete or replace the file.
void shareWithGroup(int fd, const std::string& path) {
  if (!underCommonAppData(path)) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) return;
  gid_t group = static_cast<gid_t>(-1);
  if (auto name = zph::platform::setting("database_group")) {
    if (struct group* g = getgrnam(name->c_str())) group = g->gr_gid;
  }
  if (group != static_cast<gid_t>(-1) && fchown(fd, static_cast<uid_t>(-1), group) != 0) return;
  if (fchmod(fd, 0660) != 0) return;
  std::string folder = path.substr(0, path.find_last_of('/'));
  struct stat dir {};
  if (folder.empty() || lstat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) ||
      dir.st_uid != geteuid())
    return;
  if (group != static_cast<gid_t>(-1) && chown(folder.c_str(), static_cast<uid_t>(-1), group) != 0)
    return;
  chmod(folder.c_str(), 03770);
}

// Takes the process's hold on the database at path; SQLITE_BUSY when another process is
// deleting or building it.
int acquireHold(const char* path, std::pair<dev_t, ino_t>* key) {
  // A file this process holds already is counted without opening it again: closing a second
  // descriptor would drop the fcntl locks of the process's other connections.
  struct stat before {};
  if (lstat(path, &before) == 0 && S_ISREG(before.st_mode)) {
    std::lock_guard<std::mutex> guard(g_holdsLock);
    auto found = g_holds.find({before.st_dev, before.st_ino});
    if (found != g_holds.end()) {
      *key = found->first;
      ++found->second.connections;
      return SQLITE_OK;
    }
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return SQLITE_CANTOPEN;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return SQLITE_CANTOPEN;
  }
  *key = {st.st_dev, st.st_ino};
  std::lock_guard<std::mutex> guard(g_holdsLock);
  auto found = g_holds.find(*key);
  if (found != g_holds.end()) {
    close(fd);
    ++found->second.connections;
    return SQLITE_OK;
  }
  bool empty = st.st_size == 0;
  if (flock(fd, (empty ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    close(fd);
    return SQLITE_BUSY;
  }
  // A deleter may have unlinked or replaced the file before the lock was taken.
  struct stat now {};
  if (stat(path, &now) != 0 || !sameFile(st, now)) {
    close(fd);
    return SQLITE_BUSY;
  }
  if (empty) shareWithGroup(fd, path);
  g_holds[*key] = Hold{fd, 1, empty};
  return SQLITE_OK;
}

void releaseHold(const std::pair<dev_t, ino_t>& key) {
  std::lock_guard<std::mutex> guard(g_holdsLock);
  auto found = g_holds.find(key);
  if (found == g_holds.end() || --found->second.connections > 0) return;
  close(found->second.fd);
  g_holds.erase(found);
}

// Once the first transaction has written the empty file, others may open it.
void shareOnceBuilt(HeldFile* file) {
  sqlite3_int64 size = 0;
  if (file->real->pMethods->xFileSize(file->real, &size) != SQLITE_OK || size == 0) return;
  std::lock_guard<std::mutex> guard(g_holdsLock);
  auto found = g_holds.find(file->key);
  if (found == g_holds.end() || !found->second.exclusive) return;
  if (flock(found->second.fd, LOCK_SH | LOCK_NB) == 0) found->second.exclusive = false;
}

HeldFile* held(sqlite3_file* file) { return reinterpret_cast<HeldFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return held(file)->real; }

int fileClose(sqlite3_file* file) {
  HeldFile* self = held(file);
  int result = self->real->pMethods->xClose(self->real);
  if (self->held) releaseHold(self->key);
  self->held = false;
  return result;
}
int fileRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
}
int fileWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return real(f)->pMethods->xTruncate(real(f), size);
}
int fileSync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int fileSize(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int fileLock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int fileUnlock(sqlite3_file* f, int level) {
  int result = real(f)->pMethods->xUnlock(real(f), level);
  if (result == SQLITE_OK && level == SQLITE_LOCK_NONE && held(f)->held) shareOnceBuilt(held(f));
  return result;
}
int fileCheckReserved(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int fileControl(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int fileSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int fileDeviceCharacteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int fileShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int fileShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void fileShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int fileShmUnmap(sqlite3_file* f, int remove) {
  return real(f)->pMethods->xShmUnmap(real(f), remove);
}
int fileFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}
int fileUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return real(f)->pMethods->xUnfetch(real(f), offset, page);
}

const sqlite3_io_methods kHeldMethods = {
    3,
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileUnlock,
    fileCheckReserved,
    fileControl,
    fileSectorSize,
    fileDeviceCharacteristics,
    fileShmMap,
    fileShmLock,
    fileShmBarrier,
    fileShmUnmap,
    fileFetch,
    fileUnfetch,
};

constexpr size_t kRealOffset = (sizeof(HeldFile) + 15) & ~size_t{15};

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  HeldFile* self = held(file);
  self->base.pMethods = nullptr;
  self->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  self->held = false;
  if ((flags & SQLITE_OPEN_MAIN_DB) && name != nullptr) {
    int result = acquireHold(name, &self->key);
    // A missing file may still be created when the caller asked for it.
    if (result == SQLITE_CANTOPEN && (flags & SQLITE_OPEN_CREATE))
      result = SQLITE_OK;
    else if (result != SQLITE_OK)
      return result;
    else
      self->held = true;
  }
  int result = g_unix->xOpen(g_unix, name, self->real, flags, outFlags);
  if (self->real->pMethods != nullptr) self->base.pMethods = &kHeldMethods;
  if (result == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB) && name != nullptr && !self->held) {
    // Just created: held from now on like any other.
    result = acquireHold(name, &self->key);
    self->held = result == SQLITE_OK;
    if (!self->held) {
      self->real->pMethods->xClose(self->real);
      self->base.pMethods = nullptr;
      return result;
    }
  }
  if (result != SQLITE_OK && self->real->pMethods == nullptr && self->held) {
    releaseHold(self->key);
    self->held = false;
  }
  return result;
}

// The text SQLite is given is ANSI Windows-form; what SQLite derives from the answer (the
// journal's name) is then already a mapped path.
int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  std::string mapped = zph::platform::map_path(zph::platform::to_wide(name, CP_ACP));
  if (mapped.empty()) return SQLITE_CANTOPEN;
  if (mapped.size() + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, mapped.c_str(), mapped.size() + 1);
  return SQLITE_OK;
}

sqlite3_vfs g_vfs;

// Registered when the platform loads, before anything opens a database.
struct Registration {
  Registration() {
    g_unix = sqlite3_vfs_find("unix");
    if (g_unix == nullptr) return;
    g_vfs = *g_unix;
    g_vfs.zName = "zph";
    g_vfs.szOsFile = static_cast<int>(kRealOffset) + g_unix->szOsFile;
    g_vfs.xOpen = vfsOpen;
    g_vfs.xFullPathname = vfsFullPathname;
    sqlite3_vfs_register(&g_vfs, 1);
  }
} g_registration;

}  // namespace

namespace zph::platform::detail {

bool database_held_by_process(dev_t device, ino_t inode) {
  std::lock_guard<std::mutex> guard(g_holdsLock);
  return g_holds.count({device, inode}) != 0;
}

}  // namespace zph::platform::detail
