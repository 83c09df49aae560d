/*
 * Keeps at most one thread handle and closes it when it is replaced or the object goes.
 */
#include "framework/QL_thread.h"

#include "framework/QL_trace.h"
#include "platform/handles.h"

QL_thread::~QL_thread() {
  QL_trace(u"QL_thread::~QL_thread", 0);
  if (m_handle != nullptr) CloseHandle(m_handle);
}

HANDLE QL_thread::handle() { return m_handle; }

void QL_thread::store(HANDLE handle) {
  // Storing the same handle again must not close it.
  if (m_handle != nullptr && m_handle != handle) CloseHandle(m_handle);
  m_handle = handle;
}
