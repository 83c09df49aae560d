#include "platform/clock.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <vector>

namespace zph::platform {

Clock::~Clock() = default;

int Clock::local_offset_minutes(int64_t unix_ms) {
  time_t seconds = static_cast<time_t>(unix_ms / 1000);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

namespace {

class SystemClock final : public Clock {
 public:
  uint64_t monotonic_ms() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }
  int64_t unix_time_ms() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
};

struct ClockState {
  std::mutex lock;
  std::shared_ptr<Clock> current;
  std::vector<ClockListener> listeners;
  // Replaced clocks are kept: a thread may still hold the reference clock() gave it.
  std::vector<std::shared_ptr<Clock>> retired;
  std::atomic<bool> replaced{false};
};

ClockState& state() {
  static ClockState* instance = new ClockState();  // outlives static destructors
  return *instance;
}

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // Outlives static destructors too: threads still running at exit read the tick count.
  static auto* instance = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *instance;
}

Clock& clock() {
  ClockState& s = state();
  if (!s.replaced.load(std::memory_order_acquire)) return *system_clock();
  std::lock_guard<std::mutex> guard(s.lock);
  // The replacement stays alive in the state until the next set_clock.
  return s.current ? *s.current : *system_clock();
}

void set_clock(std::shared_ptr<Clock> replacement) {
  ClockState& s = state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.current) s.retired.push_back(s.current);
    s.current = std::move(replacement);
    s.replaced.store(s.current != nullptr, std::memory_order_release);
  }
  clock_changed();
}

bool clock_is_replaced() { return state().replaced.load(std::memory_order_acquire); }

void add_clock_listener(ClockListener listener) {
  ClockState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  for (ClockListener l : s.listeners)
    if (l == listener) return;
  s.listeners.push_back(listener);
}

void clock_changed() {
  std::vector<ClockListener> listeners;
  {
    ClockState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    listeners = s.listeners;
  }
  for (ClockListener l : listeners) l();
}

}  // namespace zph::platform
