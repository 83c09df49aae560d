// Holds a QL_mutex for one scope: locks without limit on construction (the result is not
// checked), unlocks on destruction. A null mutex makes it do nothing.
#pragma once

#include "framework/QL_mutex.h"

class QL_mutex_lock {
 public:
  explicit QL_mutex_lock(QL_mutex* mutex);
  ~QL_mutex_lock();
  QL_mutex_lock(const QL_mutex_lock&) = delete;
  QL_mutex_lock& operator=(const QL_mutex_lock&) = delete;

 private:
  QL_mutex* m_mutex;
};
