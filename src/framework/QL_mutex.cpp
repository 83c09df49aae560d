/*
 * Creates or opens a kernel mutex, then takes and releases it for the calling thread. The class
 * and the bare-handle function both go through create_mutex, so initial ownership follows one
 * rule. lock is lock_with without a second handle. Windows counts repeated locks by the owning
 * thread, so each one that succeeds needs its own unlock on that thread.
 */
#include "framework/QL_mutex.h"

#include "framework/QL_security.h"
#include "framework/QL_trace.h"
#include "platform/synch.h"

namespace {

HANDLE create_mutex(const WCHAR* full_name, bool initialOwner) {
  HANDLE handle = QL_create_secured(full_name, [&](SECURITY_ATTRIBUTES* attributes) {
    return CreateMutexExW(attributes, full_name, initialOwner ? CREATE_MUTEX_INITIAL_OWNER : 0,
                          SYNCHRONIZE | MUTEX_MODIFY_STATE);
  });
  // Read before anything is traced, as a later call could replace it. A valid handle can also come
  // with ERROR_ALREADY_EXISTS.
  const DWORD error = GetLastError();
  if (handle == nullptr) {
    QL_trace_error(u"QL_mutex::QL_mutex", static_cast<int>(error));
    return nullptr;
  }
  // An existing mutex is opened without ownership: take it, so the caller owns it either way.
  if (initialOwner && error == ERROR_ALREADY_EXISTS) WaitForSingleObject(handle, INFINITE);
  return handle;
}

}  // namespace

QL_mutex::QL_mutex(const WCHAR* name, bool global, bool initialOwner)
    : m_handle(nullptr), m_name(QL_make_object_name(name, global)) {
  QL_trace(u"QL_mutex::QL_mutex", 0);
  m_handle = create_mutex(m_name.get(), initialOwner);
}

QL_mutex::~QL_mutex() {
  QL_trace(u"QL_mutex::~QL_mutex", 0);
  if (m_handle != nullptr) CloseHandle(m_handle);
}

bool QL_mutex::lock_with(HANDLE extra, unsigned milliseconds, bool* timedOut) {
  QL_trace(u"QL_mutex::lock_with", 0);
  if (timedOut != nullptr) *timedOut = false;
  if (m_handle == nullptr) return false;
  // The mutex stands first because the wait answers the lowest signalled index: when both are
  // signalled, the mutex is taken. Index 1 means that extra came first and ends as false.
  HANDLE handles[2] = {m_handle, extra};
  const DWORD result =
      WaitForMultipleObjects(extra != nullptr ? 2 : 1, handles, FALSE, milliseconds);
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) return true;
  if (result == WAIT_TIMEOUT && timedOut != nullptr) *timedOut = true;
  return false;
}

bool QL_mutex::lock(unsigned milliseconds, bool* timedOut) {
  QL_trace(u"QL_mutex::lock", 0);
  return lock_with(nullptr, milliseconds, timedOut);
}

int QL_mutex::unlock() {
  QL_trace(u"QL_mutex::unlock", 0);
  return ReleaseMutex(m_handle);
}

HANDLE QL_mutex::handle() { return m_handle; }

const WCHAR* QL_mutex::name() { return m_name.get(); }

HANDLE QL_create_named_mutex(const WCHAR* name, bool global, bool initialOwner) {
  QL_trace(u"QL_create_named_mutex", 0);
  QL_wide_text full_name = QL_make_object_name(name, global);
  return create_mutex(full_name.get(), initialOwner);
}
