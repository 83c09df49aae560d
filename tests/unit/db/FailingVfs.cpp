/*
 * Layers a file type over SQLite's default VFS so that one chosen kind of call can be made to
 * fail. The constructor copies the default VFS, replaces its xOpen and registers the copy as the
 * new default. Each file opened through it becomes a FailingFile, whose method table either
 * answers with the set result or forwards to the file of the layer below. The failing calls are
 * counted in the owning FailingVfs, which therefore has to outlive the connections opened through
 * it.
 */
#include "unit/db/FailingVfs.h"

#include <stdexcept>

namespace dbtest {

// The file of the layer below sits behind this header in the same block.
struct FailingFile {
  // Has to stay the first member: SQLite passes a sqlite3_file pointer, and of() casts it straight
  // back to the whole struct.
  sqlite3_file base;
  // Points into the same block, at kBelowOffset, so it is not freed separately.
  sqlite3_file* real;
  FailingVfs* owner;

  static FailingFile* of(sqlite3_file* file) { return reinterpret_cast<FailingFile*>(file); }
  static sqlite3_file* below(sqlite3_file* file) { return of(file)->real; }

  // Asking also counts, so call this once per intercepted call and return the result code when it
  // says true.
  bool fails(FailingVfs::Call call) {
    if (owner->call_ != call) return false;
    ++owner->failures_;
    return true;
  }

  static int close(sqlite3_file* f) { return below(f)->pMethods->xClose(below(f)); }
  static int read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    if (of(f)->fails(FailingVfs::kRead)) return of(f)->owner->result_;
    return below(f)->pMethods->xRead(below(f), buffer, amount, offset);
  }
  static int write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    if (of(f)->fails(FailingVfs::kWrite)) return of(f)->owner->result_;
    return below(f)->pMethods->xWrite(below(f), buffer, amount, offset);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    return below(f)->pMethods->xTruncate(below(f), size);
  }
  static int sync(sqlite3_file* f, int flags) { return below(f)->pMethods->xSync(below(f), flags); }
  static int fileSize(sqlite3_file* f, sqlite3_int64* size) {
    return below(f)->pMethods->xFileSize(below(f), size);
  }
  static int lock(sqlite3_file* f, int level) { return below(f)->pMethods->xLock(below(f), level); }
  static int unlock(sqlite3_file* f, int level) {
    return below(f)->pMethods->xUnlock(below(f), level);
  }
  static int checkReserved(sqlite3_file* f, int* out) {
    return below(f)->pMethods->xCheckReservedLock(below(f), out);
  }
  static int control(sqlite3_file* f, int op, void* arg) {
    return below(f)->pMethods->xFileControl(below(f), op, arg);
  }
  static int sectorSize(sqlite3_file* f) { return below(f)->pMethods->xSectorSize(below(f)); }
  static int characteristics(sqlite3_file* f) {
    return below(f)->pMethods->xDeviceCharacteristics(below(f));
  }
  static int shmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return below(f)->pMethods->xShmMap(below(f), region, size, extend, out);
  }
  static int shmLock(sqlite3_file* f, int offset, int n, int flags) {
    return below(f)->pMethods->xShmLock(below(f), offset, n, flags);
  }
  static void shmBarrier(sqlite3_file* f) { below(f)->pMethods->xShmBarrier(below(f)); }
  static int shmUnmap(sqlite3_file* f, int remove) {
    return below(f)->pMethods->xShmUnmap(below(f), remove);
  }
  static int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return below(f)->pMethods->xFetch(below(f), offset, amount, out);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return below(f)->pMethods->xUnfetch(below(f), offset, page);
  }
};

namespace {

// The leading 3 is the version of the method table: it tells SQLite that the shared-memory and the
// fetch entries are present too.
const sqlite3_io_methods kMethods = {
    3,
    FailingFile::close,
    FailingFile::read,
    FailingFile::write,
    FailingFile::truncate,
    FailingFile::sync,
    FailingFile::fileSize,
    FailingFile::lock,
    FailingFile::unlock,
    FailingFile::checkReserved,
    FailingFile::control,
    FailingFile::sectorSize,
    FailingFile::characteristics,
    FailingFile::shmMap,
    FailingFile::shmLock,
    FailingFile::shmBarrier,
    FailingFile::shmUnmap,
    FailingFile::fetch,
    FailingFile::unfetch,
};

// Rounds the header up to a multiple of 16 to keep the lower file aligned. With 8-byte pointers
// the struct takes 24 bytes, and (24 + 15) & ~15 gives 32.
constexpr int kBelowOffset = (sizeof(FailingFile) + 15) & ~15;

}  // namespace

FailingVfs::FailingVfs(Call call, int result) : call_(call), result_(result) {
  below_ = sqlite3_vfs_find(nullptr);
  if (below_ == nullptr) throw std::runtime_error("no default file layer");
  vfs_ = *below_;
  vfs_.zName = "failing";
  // SQLite allocates this many bytes per file, so the block has to hold the header and the lower
  // layer's own file.
  vfs_.szOsFile = kBelowOffset + below_->szOsFile;
  // The way back from the static open to this object, which is also why the lower xOpen is given
  // below_ and not the copy.
  vfs_.pAppData = this;
  vfs_.xOpen = open;
  if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK)
    throw std::runtime_error("file layer not registered");
}

FailingVfs::~FailingVfs() {
  // Unregistering comes first; registering the lower layer again, though SQLite knows it already,
  // makes it the default once more.
  sqlite3_vfs_unregister(&vfs_);
  sqlite3_vfs_register(below_, 1);
}

int FailingVfs::open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                     int* outFlags) {
  auto* self = static_cast<FailingVfs*>(vfs->pAppData);
  FailingFile* wrapper = FailingFile::of(file);
  // Cleared before anything can fail: after a refused open SQLite sees no methods and does not
  // call xClose on a file that was not opened.
  wrapper->base.pMethods = nullptr;
  wrapper->owner = self;
  wrapper->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kBelowOffset);
  // The flag is tested first, so journals and temporary files are neither refused nor counted.
  if ((flags & SQLITE_OPEN_MAIN_DB) && wrapper->fails(kOpenMainDb)) return self->result_;
  const int result = self->below_->xOpen(self->below_, name, wrapper->real, flags, outFlags);
  // SQLite closes a file whose methods are set, whether or not the open succeeded.
  if (wrapper->real->pMethods != nullptr) wrapper->base.pMethods = &kMethods;
  return result;
}

}  // namespace dbtest
