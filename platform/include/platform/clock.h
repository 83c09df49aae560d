// The one clock behind tick counts, waits, waitable timers and the time of day.
// Tests replace it, so no test sleeps through a time-out.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/win32.h"

namespace zph::platform {

class Clock {
 public:
  virtual ~Clock();
  // Milliseconds on a monotonic scale (the tick count's source).
  virtual uint64_t monotonic_ms() = 0;
  // Milliseconds since 1970-01-01 UTC.
  virtual int64_t unix_time_ms() = 0;
  // Offset of local time from UTC in minutes at the given UTC time.
  virtual int local_offset_minutes(int64_t unix_ms);
};

// The system clock.
ZPH_PLATFORM_API std::shared_ptr<Clock> system_clock();
// The clock in force; the system clock unless a test replaced it.
ZPH_PLATFORM_API Clock& clock();
// Replaces the clock (null restores the system clock). Waits already under way re-read it
// when they are next woken (see clock_changed).
ZPH_PLATFORM_API void set_clock(std::shared_ptr<Clock> replacement);
// A replaced clock calls this after moving time, so that timed waits re-check their deadlines.
ZPH_PLATFORM_API void clock_changed();
// Registers a function run by clock_changed (the kernel-object layer wakes its waiters).
using ClockListener = void (*)();
ZPH_PLATFORM_API void add_clock_listener(ClockListener listener);
// True while a replacement clock is in force.
ZPH_PLATFORM_API bool clock_is_replaced();

}  // namespace zph::platform
