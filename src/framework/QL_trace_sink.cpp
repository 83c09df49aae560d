// The trace sink: masks the text, checks the switch (re-read at most every 3 seconds) and
// appends the text to "TraceFile.ql" in the temporary folder under the trace mutex, each line
// prefixed with the local time and the process id.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/QL_mutex.h"
#include "framework/QL_trace.h"
#include "framework/QL_trace_guard.h"
#include "framework/QL_trace_mask.h"
#include "framework/QL_trace_switch.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/synch.h"
#include "platform/threads.h"
#include "platform/timeapi.h"

namespace {

constexpr const WCHAR* kTraceMutex = u"{D3D2B267-5CBA-451a-9F2E-E236A8060636}_QLA";
constexpr const WCHAR* kTraceFileName = u"TraceFile.ql";
constexpr DWORD kSwitchLifetimeMs = 3000;

// The switch's last reading, packed so one load sees a consistent whole: bit 33 set once it
// was read, bit 32 its value, the low 32 bits the tick count of the reading.
std::atomic<uint64_t> g_switch{0};
// Whether the next text starts a new line (the previous one ended with "\n").
std::atomic<bool> g_at_line_start{true};

constexpr uint64_t kSwitchRead = uint64_t{1} << 33;
constexpr uint64_t kSwitchOn = uint64_t{1} << 32;

using OwnedHandle = std::unique_ptr<void, decltype(&CloseHandle)>;

// The trace mutex, held for the object's life (an abandoned mutex counts as taken).
class TraceLock {
 public:
  TraceLock() : m_mutex(QL_create_named_mutex(kTraceMutex, false, false), &CloseHandle) {
    if (m_mutex == nullptr) return;
    const DWORD result = WaitForSingleObject(m_mutex.get(), INFINITE);
    m_held = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  }
  ~TraceLock() {
    if (m_held) ReleaseMutex(m_mutex.get());
  }
  TraceLock(const TraceLock&) = delete;
  TraceLock& operator=(const TraceLock&) = delete;
  bool held() const { return m_held; }

 private:
  OwnedHandle m_mutex;
  bool m_held = false;
};

// The cached reading while it is fresh: 1 on, 0 off, -1 stale (or never read).
int cached_switch(DWORD now) {
  const uint64_t cached = g_switch.load(std::memory_order_acquire);
  // Unsigned difference: the cache stays good across the 32-bit wrap of the tick count.
  if (!(cached & kSwitchRead) || now - static_cast<DWORD>(cached) >= kSwitchLifetimeMs) return -1;
  return (cached & kSwitchOn) ? 1 : 0;
}

// Reads the registry unless another thread did while this one waited for the mutex, which
// the caller holds.
bool read_switch_locked() {
  const DWORD now = GetTickCount();
  const int cached = cached_switch(now);
  if (cached >= 0) return cached == 1;
  const bool on = QL_trace_switch::read();
  g_switch.store(kSwitchRead | (on ? kSwitchOn : 0) | now, std::memory_order_release);
  return on;
}

// Whether the switch is on, from the cache while it is fresh, else from the registry; the
// registry is read only with the trace mutex held.
bool switch_is_on(std::optional<TraceLock>& lock) {
  const int cached = cached_switch(GetTickCount());
  if (cached == 0) return false;
  lock.emplace();
  if (!lock->held()) return false;
  return cached == 1 || read_switch_locked();
}

std::u16string trace_file_path() {
  std::vector<WCHAR> folder(261);
  for (;;) {
    const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0) return std::u16string();
    if (length < folder.size()) return std::u16string(folder.data(), length) + kTraceFileName;
    folder.resize(length + 1);
  }
}

void append_utf16le(std::vector<BYTE>& out, const std::u16string& text) {
  for (char16_t c : text) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
}

bool write_all(HANDLE file, const std::vector<BYTE>& bytes) {
  DWORD written = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

std::u16string line_prefix() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return zph::platform::format(u"%02d:%02d:%02d [%d] ", now.wHour, now.wMinute, now.wSecond,
                               static_cast<int>(GetCurrentProcessId()));
}

void write_text(const std::u16string& text) {
  const std::u16string path = trace_file_path();
  if (path.empty()) return;
  // Never through a link planted where the file should be; a new file is owner-only.
  OwnedHandle file(
      CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                  FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                  nullptr),
      &CloseHandle);
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return;
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    if (!write_all(file.get(), {0xFF, 0xFE})) return;
    g_at_line_start.store(true);
  }
  const std::u16string prefix = line_prefix();
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(u'\n', start);
    const size_t next = end == std::u16string::npos ? text.size() : end + 1;
    std::vector<BYTE> bytes;
    if (g_at_line_start.load()) append_utf16le(bytes, prefix);
    append_utf16le(bytes, text.substr(start, next - start));
    if (!write_all(file.get(), bytes)) return;
    g_at_line_start.store(text[next - 1] == u'\n');
    start = next;
  }
}

}  // namespace

bool QL_trace_enabled() {
#ifdef ZPH_BENCH_TRACE_SHORT_CIRCUIT
  return false;
#endif
  const int cached = cached_switch(GetTickCount());
  if (cached >= 0) return cached == 1;
  QL_trace_guard guard;
  if (!guard.entered()) return false;
  const DWORD saved_error = GetLastError();
  bool on = false;
  try {
    const TraceLock lock;
    on = lock.held() && read_switch_locked();
  } catch (...) {
  }
  SetLastError(saved_error);
  return on;
}

void QL_trace_write(const WCHAR* text) {
#ifdef ZPH_BENCH_TRACE_SHORT_CIRCUIT
  return;
#endif
  QL_trace_guard guard;
  if (!guard.entered() || text == nullptr) return;
  const DWORD saved_error = GetLastError();
  try {
    std::optional<TraceLock> lock;
    if (switch_is_on(lock)) {
      std::u16string masked(text);
      QL_trace_mask(masked);
      write_text(masked);
    }
  } catch (...) {
    // Tracing never fails its caller: what could not be written is dropped.
  }
  SetLastError(saved_error);
}
