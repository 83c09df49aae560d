#include "platform/fake_clock.h"

namespace zph::platform {

FakeClock::FakeClock(uint64_t start_ms, int64_t unix_start_ms)
    : m_now(start_ms), m_unix_offset(unix_start_ms - static_cast<int64_t>(start_ms)) {}

uint64_t FakeClock::monotonic_ms() { return m_now.load(); }

int64_t FakeClock::unix_time_ms() {
  return static_cast<int64_t>(m_now.load()) + m_unix_offset.load();
}

int FakeClock::local_offset_minutes(int64_t) { return 0; }

void FakeClock::advance(uint64_t ms) {
  m_now.fetch_add(ms);
  clock_changed();
}

ScopedFakeClock::ScopedFakeClock() : m_clock(std::make_shared<FakeClock>()) { set_clock(m_clock); }

ScopedFakeClock::~ScopedFakeClock() { set_clock(nullptr); }

}  // namespace zph::platform
