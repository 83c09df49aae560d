#include "named_table.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/settings.h"

namespace zph::platform::sync {

namespace {

constexpr uint64_t kMagic = 0x314a424f4b48505aull;  // "ZPHKOBJ1"
constexpr uint32_t kVersion = 1;
constexpr int kEntries = 256;
constexpr int kHolders = 16;
constexpr size_t kNameChars = 320;
constexpr size_t kSecurityChars = 160;

struct Holder {
  int32_t pid;
  uint32_t count;
  uint64_t start;
};

struct Entry {
  ObjectState state;
  Holder holders[kHolders];
  char16_t name[kNameChars];
  char16_t security[kSecurityChars];
};

struct TableFile {
  uint64_t magic;
  uint32_t version;
  uint32_t reserved;
  std::atomic<uint32_t> generation;
  uint32_t pad;
  pthread_mutex_t lock;
  Entry entries[kEntries];
};

static_assert(std::atomic<uint32_t>::is_always_lock_free, "the generation word is shared");

// The processes one scan of the table found alive or gone: a process holding many entries is
// looked up once per scan, not once per entry.
class LivenessMemo {
 public:
  bool alive(int32_t pid, uint64_t start) {
    for (const Seen& s : m_seen)
      if (s.pid == pid && s.start == start) return s.alive;
    const bool alive = process_alive(pid, start);
    m_seen.push_back({pid, start, alive});
    return alive;
  }

 private:
  struct Seen {
    int32_t pid;
    uint64_t start;
    bool alive;
  };
  std::vector<Seen> m_seen;
};

bool holders_alive(Entry& e, LivenessMemo& memo) {
  const int32_t pid = current_pid();
  const uint64_t start = own_start_time();
  bool any = false;
  for (Holder& h : e.holders) {
    if (h.pid == 0) continue;
    if (h.pid == pid && h.start == start) {
      any = true;
    } else if (memo.alive(h.pid, h.start)) {
      any = true;
    } else {
      h = Holder{};
    }
  }
  return any;
}

}  // namespace

class NamedTable final : public Domain {
 public:
  explicit NamedTable(TableFile* file) : Domain(true), m_file(file) {}
  void lock() override {
    int rc = pthread_mutex_lock(&m_file->lock);
    // A process died holding the table: its change may be half made, but the entries stay
    // usable, so carry on.
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&m_file->lock);
  }
  void unlock() override { pthread_mutex_unlock(&m_file->lock); }
  std::atomic<uint32_t>& generation() override { return m_file->generation; }
  bool abandon_owned_by(const OwnerId& thread) override {
    lock();
    bool changed = false;
    for (Entry& e : m_file->entries) changed |= abandon_if_owned(e.state, thread);
    unlock();
    return changed;
  }
  Entry& entry(uint32_t index) { return m_file->entries[index]; }

  NamedOpen open(const std::u16string& key, Kind kind, bool create,
                 void (*init)(ObjectState&, uint32_t, const OwnerId&), uint32_t flags,
                 const char16_t* security) {
    NamedOpen result;
    result.table = this;
    if (key.size() >= kNameChars) {
      result.error = ERROR_INVALID_NAME;
      return result;
    }
    const OwnerId me = current_owner();
    lock();
    int found = -1, free_slot = -1;
    LivenessMemo memo;
    for (int i = 0; i < kEntries; ++i) {
      Entry& e = m_file->entries[i];
      if (e.state.kind != kFree && !holders_alive(e, memo)) std::memset(&e, 0, sizeof e);
      if (e.state.kind == kFree) {
        if (free_slot < 0) free_slot = i;
        continue;
      }
      if (key.compare(e.name) == 0) {
        found = i;
        break;
      }
    }
    if (found >= 0) {
      if (m_file->entries[found].state.kind != kind) {
        result.error = ERROR_INVALID_HANDLE;
      } else {
        result.existed = true;
      }
    } else if (!create) {
      result.error = ERROR_FILE_NOT_FOUND;
    } else if (free_slot < 0) {
      result.error = ERROR_NOT_ENOUGH_MEMORY;
    } else {
      found = free_slot;
      Entry& e = m_file->entries[found];
      std::memset(&e, 0, sizeof e);
      e.state.kind = kind;
      init(e.state, flags, me);
      std::memcpy(e.name, key.data(), key.size() * sizeof(char16_t));
      if (security != nullptr) {
        std::u16string text(security);
        text.resize(std::min(text.size(), kSecurityChars - 1));
        std::memcpy(e.security, text.data(), text.size() * sizeof(char16_t));
      }
    }
    if (result.error == 0 && !add_holder(m_file->entries[found])) {
      result.error = ERROR_NOT_ENOUGH_MEMORY;
      if (!result.existed) std::memset(&m_file->entries[found], 0, sizeof(Entry));
    }
    unlock();
    result.index = static_cast<uint32_t>(found);
    return result;
  }

  void release(uint32_t index) {
    lock();
    Entry& e = m_file->entries[index];
    const int32_t pid = current_pid();
    const uint64_t start = own_start_time();
    bool any = false;
    for (Holder& h : e.holders) {
      if (h.pid == pid && h.start == start && --h.count == 0) h = Holder{};
      any |= h.pid != 0;
    }
    if (!any) std::memset(&e, 0, sizeof e);
    unlock();
  }

  std::u16string security(uint32_t index) {
    lock();
    std::u16string text(m_file->entries[index].security);
    unlock();
    return text;
  }

 private:
  bool add_holder(Entry& e) {
    const int32_t pid = current_pid();
    const uint64_t start = own_start_time();
    Holder* spare = nullptr;
    for (Holder& h : e.holders) {
      if (h.pid == pid && h.start == start) {
        ++h.count;
        return true;
      }
      if (h.pid == 0 && spare == nullptr) spare = &h;
    }
    if (spare == nullptr) return false;
    *spare = Holder{pid, 1, start};
    return true;
  }

  TableFile* m_file;
};

namespace {

// Maps (creating and initialising under an exclusive file lock) the table at `path`.
TableFile* map_table(const std::string& path, DWORD* error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  TableFile* file = nullptr;
  if (flock(fd, LOCK_EX) == 0) {
    struct stat st {};
    bool fresh = fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(sizeof(TableFile));
    if (!fresh || ftruncate(fd, sizeof(TableFile)) == 0) {
      void* p = mmap(nullptr, sizeof(TableFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) file = static_cast<TableFile*>(p);
    }
    if (file != nullptr && file->magic != kMagic) {
      std::memset(static_cast<void*>(file), 0, sizeof(TableFile));
      pthread_mutexattr_t attr;
      pthread_mutexattr_init(&attr);
      pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
      pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
      pthread_mutex_init(&file->lock, &attr);
      pthread_mutexattr_destroy(&attr);
      file->version = kVersion;
      file->magic = kMagic;
    } else if (file != nullptr && file->version != kVersion) {
      munmap(file, sizeof(TableFile));
      file = nullptr;
    }
    flock(fd, LOCK_UN);
  }
  ::close(fd);  // the mapping stays
  if (file == nullptr) *error = ERROR_NOT_ENOUGH_MEMORY;
  return file;
}

}  // namespace

NamedTable* named_table(DWORD* error) {
  static std::mutex lock;
  static auto* tables = new std::map<std::string, NamedTable*>();  // mappings are never undone
  // Every named object's open comes here: the folder is made only for a table not mapped yet.
  const std::string path = root() + "/kernel-objects/table";
  std::lock_guard<std::mutex> guard(lock);
  auto it = tables->find(path);
  if (it != tables->end()) return it->second;
  root_subdir("kernel-objects");
  TableFile* file = map_table(path, error);
  if (file == nullptr) return nullptr;
  auto* table = new NamedTable(file);
  tables->emplace(path, table);
  register_shared_domain(table);
  return table;
}

NamedOpen named_open(NamedTable* table, const std::u16string& key, Kind kind, bool create,
                     void (*init)(ObjectState&, uint32_t, const OwnerId&), uint32_t flags,
                     const char16_t* security_text) {
  return table->open(key, kind, create, init, flags, security_text);
}

NamedObject::~NamedObject() { m_table->release(m_index); }
Domain& NamedObject::domain() { return *m_table; }
ObjectState& NamedObject::state() { return m_table->entry(m_index).state; }
std::u16string NamedObject::security_text() { return m_table->security(m_index); }

}  // namespace zph::platform::sync
