// Feeds arbitrary bytes to the named kernel objects as the entries of the table every
// process of the root maps (as a process that died mid-change, or a damaged file, leaves
// them); the table's header and its process-shared lock stay sound, since no reader could
// trust a lock word. Each input then creates, opens, signals and waits on named objects.
// ZPH_FUZZ_TABLE_SEED=<file> writes the entries after the first input, for a seed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "platform/handles.h"
#include "platform/settings.h"
#include "platform/synch.h"

namespace {

// Magic, version, a reserved word, the generation, a pad word and the 40-byte lock.
constexpr off_t kEntriesOffset = 64;
constexpr off_t kEntries = 256;

struct Table {
  int fd = -1;
  size_t entriesSize = 0;
  Table() {
    // The first named object maps the table and initialises its header and lock.
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"Local\\fuzz-first");
    if (first == nullptr) std::abort();
    CloseHandle(first);
    const std::string path = zph::platform::root() + "/kernel-objects/table";
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= kEntriesOffset ||
        (st.st_size - kEntriesOffset) % kEntries != 0)
      std::abort();  // the layout is not the one this harness knows
    entriesSize = static_cast<size_t>(st.st_size - kEntriesOffset);
  }
  ~Table() { ::close(fd); }
  void write(const uint8_t* data, size_t size) {
    std::vector<uint8_t> entries(entriesSize, 0);
    std::copy(data, data + std::min(size, entriesSize), entries.begin());
    if (::pwrite(fd, entries.data(), entries.size(), kEntriesOffset) !=
        static_cast<ssize_t>(entries.size()))
      std::abort();
  }
  void dump(const std::string& file) const {
    std::vector<char> entries(entriesSize);
    if (::pread(fd, entries.data(), entries.size(), kEntriesOffset) < 0) return;
    size_t used = entries.size();
    while (used > 0 && entries[used - 1] == 0) --used;
    std::ofstream(file, std::ios::binary).write(entries.data(), static_cast<std::streamsize>(used));
  }
};

void use(HANDLE handle) {
  if (handle == nullptr) return;
  WaitForSingleObject(handle, 0);
  CloseHandle(handle);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zph_fuzz::makeRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Table table;
  table.write(data, size);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Local\\fuzz-event");
  if (event != nullptr) {
    SetEvent(event);
    use(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\fuzz-event"));
    ResetEvent(event);
  }
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\fuzz-mutex");
  if (mutex != nullptr && WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0) ReleaseMutex(mutex);
  use(OpenEventW(SYNCHRONIZE, FALSE, u"Local\\fuzz-missing"));
  if (const char* seed = std::getenv("ZPH_FUZZ_TABLE_SEED")) table.dump(seed);
  use(mutex);
  use(event);
  return 0;
}
