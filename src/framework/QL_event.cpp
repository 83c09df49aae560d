/*
 * Wraps one kernel event whose handle is made in the constructor and closed in the destructor.
 * When creation fails, the error is traced and the object still exists with a null handle, so
 * callers can learn of it from handle().
 */
#include "framework/QL_event.h"

#include "framework/QL_security.h"
#include "framework/QL_trace.h"
#include "platform/synch.h"

QL_event::QL_event(const WCHAR* name, bool global, bool manualReset)
    : m_handle(nullptr), m_name(QL_make_object_name(name, global)) {
  QL_trace(u"QL_event::QL_event", 0);
  m_handle = QL_create_secured(m_name.get(), [&](SECURITY_ATTRIBUTES* attributes) {
    // SYNCHRONIZE serves wait, and EVENT_MODIFY_STATE serves set and reset; no other rights are
    // asked for.
    return CreateEventExW(attributes, m_name.get(), manualReset ? CREATE_EVENT_MANUAL_RESET : 0,
                          SYNCHRONIZE | EVENT_MODIFY_STATE);
  });
  if (m_handle == nullptr) QL_trace_last_error(u"QL_event::QL_event");
}

QL_event::~QL_event() {
  QL_trace(u"QL_event::~QL_event", 0);
  if (m_handle != nullptr) CloseHandle(m_handle);
}

bool QL_event::set() {
  QL_trace(u"QL_event::set", 0);
  return SetEvent(m_handle) != FALSE;
}

bool QL_event::reset() {
  QL_trace(u"QL_event::reset", 0);
  return ResetEvent(m_handle) != FALSE;
}

bool QL_event::wait(unsigned milliseconds) {
  QL_trace(u"QL_event::wait", 0);
  return WaitForSingleObject(m_handle, milliseconds) == WAIT_OBJECT_0;
}

HANDLE QL_event::handle() { return m_handle; }

const WCHAR* QL_event::name() { return m_name.get(); }
