#include "framework/QL_mutex_lock.h"

#include "framework/QL_trace.h"
#include "platform/win32.h"

QL_mutex_lock::QL_mutex_lock(QL_mutex* mutex) : m_mutex(mutex) {
  QL_trace(u"QL_mutex_lock::QL_mutex_lock", 0);
  if (m_mutex != nullptr) m_mutex->lock(INFINITE, nullptr);
}

QL_mutex_lock::~QL_mutex_lock() {
  QL_trace(u"QL_mutex_lock::~QL_mutex_lock", 0);
  // A failed lock leaves nothing to release: the release is refused for a non-owner.
  if (m_mutex != nullptr) m_mutex->unlock();
}
