// A clock that tests move by hand. While installed, waits, sleeps, tick counts and waitable
// timers follow it, so a test never sleeps through a time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/clock.h"

namespace zph::platform {

class ZPH_PLATFORM_API FakeClock final : public Clock {
 public:
  explicit FakeClock(uint64_t start_ms = 1000000, int64_t unix_start_ms = 1700000000000);
  uint64_t monotonic_ms() override;
  int64_t unix_time_ms() override;
  int local_offset_minutes(int64_t unix_ms) override;

  // Moves time forward and wakes every waiter to re-check its deadline.
  void advance(uint64_t ms);
  // Blocks (real time, up to real_timeout_ms) until at least `count` threads are blocked in
  // waits with a deadline that have seen the clock's current time. True when they are.
  static bool wait_for_timed_waiters(int count, int real_timeout_ms = 10000);
  // The same for waits with or without a deadline (a thread blocked on a held mutex).
  static bool wait_for_blocked_waiters(int count, int real_timeout_ms = 10000);

 private:
  std::atomic<uint64_t> m_now;
  std::atomic<int64_t> m_unix_offset;
};

// Installs a fake clock for one scope and restores the system clock after.
class ZPH_PLATFORM_API ScopedFakeClock {
 public:
  ScopedFakeClock();
  ~ScopedFakeClock();
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  FakeClock& operator*() { return *m_clock; }
  FakeClock* operator->() { return m_clock.get(); }

 private:
  std::shared_ptr<FakeClock> m_clock;
};

// Threads blocked in waits with a deadline that saw the clock's current time.
ZPH_PLATFORM_API int timed_waiters();

}  // namespace zph::platform
