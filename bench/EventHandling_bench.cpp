// An event's way through the controller's queue as the controller thread takes it: made,
// added, taken as the next, described and removed. Every step traces on entry, so the figure
// shows what the trace entry points cost. Run in the normal build it times tracing off, then
// tracing on; built with ZPH_BENCH_TRACE_SHORT_CIRCUIT it times the floor, where every entry
// point returns at once. The script prints the two builds' figures side by side.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "BenchRoot.h"
#include "authprovider/AuthEvent.h"
#include "authprovider/EventQueue.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/settings.h"

namespace {

using vyr::zph::authprovider::EventQueue;
using vyr::zph::authprovider::makeAuthEvent;

// The sink reads the switch again at most every 3 s.
constexpr auto kSwitchReread = std::chrono::milliseconds(3100);

struct Root : bench::BenchRoot {
  Root() : BenchRoot("/tmp/zph-event-bench-XXXXXX") {}
};

Root& root() {
  static Root r;
  return r;
}

// EnableUserModeTrace in the system profile: 1 on, deleted off; waits out the sink's cached
// reading when the switch changes.
bool setTracing(bool on) {
  static int current = -1;
  if (current == (on ? 1 : 0)) return true;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_USERS, u"S-1-5-18\\Software\\Varnok\\Brenmoor Guard\\Logging", 0,
                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  const DWORD value = 1;
  const LONG result = on ? RegSetValueExW(key, u"EnableUserModeTrace", 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&value), sizeof value)
                         : RegDeleteValueW(key, u"EnableUserModeTrace");
  RegCloseKey(key);
  if (result != ERROR_SUCCESS && !(!on && result == ERROR_FILE_NOT_FOUND)) return false;
  std::this_thread::sleep_for(kSwitchReread);
  current = on ? 1 : 0;
  return true;
}

std::string traceFile() {
  WCHAR folder[512];
  const DWORD length = GetTempPathW(512, folder);
  return zph::platform::map_path(std::u16string(folder, length) + u"TraceFile.ql");
}

uintmax_t traceFileSize() {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(traceFile(), error);
  return error ? 0 : size;
}

void handleEvents(benchmark::State& state) {
  EventQueue queue;
  for (auto _ : state) {
    const auto event =
        makeAuthEvent(vyr::zph::authprovider::LOGOFF, vyr::zph::authprovider::REASON_PLAIN);
    queue.addEvent(event);
    const auto next = queue.next();
    benchmark::DoNotOptimize(next->toString());
    queue.removeEvent(next);
  }
}

// Whether the trace file grew while the body ran, against what the build should do.
void checkTraceFile(benchmark::State& state, bool shouldGrow) {
  const uintmax_t before = traceFileSize();
  handleEvents(state);
  const bool grew = traceFileSize() > before;
  if (grew != shouldGrow)
    state.SkipWithError(grew ? "the trace file grew" : "nothing reached the trace file");
}

void BM_EventTracingOff(benchmark::State& state) {
  root();
  if (!setTracing(false)) state.SkipWithError("the trace switch cannot be set");
  checkTraceFile(state, false);
}

// In the short-circuited build nothing reaches the file even with the switch on.
void BM_EventTracingOn(benchmark::State& state) {
  root();
  if (!setTracing(true)) state.SkipWithError("the trace switch cannot be set");
#ifdef ZPH_BENCH_TRACE_SHORT_CIRCUIT
  checkTraceFile(state, false);
#else
  checkTraceFile(state, true);
#endif
}

#ifdef ZPH_BENCH_TRACE_SHORT_CIRCUIT
BENCHMARK(BM_EventTracingOff)->Name("BM_EventShortCircuited")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventTracingOn)->Name("BM_EventShortCircuitedSwitchOn")->Unit(benchmark::kMicrosecond);
#else
BENCHMARK(BM_EventTracingOff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventTracingOn)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
