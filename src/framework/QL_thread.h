// Owns a thread's handle; the owner creates the thread and stores the handle here, and the
// destructor closes it.
#pragma once

#include "framework/QL_types.h"
#include "platform/win32.h"

class QL_thread : public QL_types {
 public:
  QL_thread() = default;
  QL_thread(const QL_thread&) = delete;
  QL_thread& operator=(const QL_thread&) = delete;
  virtual ~QL_thread();

  virtual HANDLE handle();
  // Takes ownership of `handle`, closing one stored before.
  void store(HANDLE handle);

 private:
  HANDLE m_handle = nullptr;
};
