/*
 * Wraps a Win32 waitable timer: the constructor builds the name and creates the timer, set arms
 * it, wait blocks until it fires and cancel disarms it. A failed creation is only traced and
 * leaves handle() null, so callers can check that before use.
 */
#include "framework/QL_timer.h"

#include "framework/QL_security.h"
#include "framework/QL_trace.h"
#include "platform/synch.h"

QL_timer::QL_timer(const WCHAR* name, bool global, bool manualReset)
    : m_handle(nullptr), m_name(QL_make_object_name(name, global)) {
  QL_trace(u"QL_timer::QL_timer", 0);
  // QL_create_secured restores the last error after freeing the attributes, so the trace below
  // reports the creation's own error.
  m_handle = QL_create_secured(m_name.get(), [&](SECURITY_ATTRIBUTES* attributes) {
    return CreateWaitableTimerExW(attributes, m_name.get(),
                                  manualReset ? CREATE_WAITABLE_TIMER_MANUAL_RESET : 0,
                                  SYNCHRONIZE | TIMER_MODIFY_STATE);
  });
  if (m_handle == nullptr) QL_trace_last_error(u"QL_timer::QL_timer");
}

QL_timer::~QL_timer() {
  QL_trace(u"QL_timer::~QL_timer", 0);
  if (m_handle != nullptr) CloseHandle(m_handle);
}

bool QL_timer::set(unsigned milliseconds, bool periodic) {
  QL_trace(u"QL_timer::set", 0);
  // Relative due times are negative, in 100-ns units; 64 bits, since 32 overflow past
  // 214748 milliseconds.
  LARGE_INTEGER due;
  // For example, 1500 milliseconds become -15000000.
  due.QuadPart = static_cast<LONGLONG>(milliseconds) * -10000;
  // The period is in milliseconds, unlike the due time; 0 makes the timer fire once.
  const LONG period = periodic ? static_cast<LONG>(milliseconds) : 0;
  return SetWaitableTimer(m_handle, &due, period, nullptr, nullptr, FALSE) != FALSE;
}

// Cancelling does not signal the timer, so a thread already in wait stays blocked until the timer
// is set again and fires.
bool QL_timer::cancel() {
  QL_trace(u"QL_timer::cancel", 0);
  return CancelWaitableTimer(m_handle) != FALSE;
}

bool QL_timer::wait() {
  QL_trace(u"QL_timer::wait", 0);
  return WaitForSingleObject(m_handle, INFINITE) == WAIT_OBJECT_0;
}

HANDLE QL_timer::handle() { return m_handle; }

const WCHAR* QL_timer::name() { return m_name.get(); }
