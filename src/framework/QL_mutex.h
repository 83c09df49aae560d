// A kernel mutex, named ("Global\" or "Local\" + name) or not, with timed locking.
// The destructor closes the handle but does not release the mutex.
#pragma once

#include "framework/QL_object_name.h"
#include "framework/QL_types.h"
#include "platform/win32.h"

class QL_mutex : public QL_types {
 public:
  // With initial ownership, the constructing thread owns the mutex on return, waiting for
  // it when it already existed.
  QL_mutex(const WCHAR* name, bool global, bool initialOwner);
  QL_mutex(const QL_mutex&) = delete;
  QL_mutex& operator=(const QL_mutex&) = delete;
  virtual ~QL_mutex();

  // Waits for the mutex or `extra` (when not null). True when the mutex was taken (also when
  // abandoned); false on a time-out (*timedOut set), when `extra` came first or on failure.
  virtual bool lock_with(HANDLE extra, unsigned milliseconds, bool* timedOut);
  virtual bool lock(unsigned milliseconds, bool* timedOut);
  // ReleaseMutex's result.
  virtual int unlock();
  virtual HANDLE handle();
  virtual const WCHAR* name();

 private:
  HANDLE m_handle;
  QL_wide_text m_name;
};

// The same creation as QL_mutex, for callers that keep the bare handle (null on failure).
HANDLE QL_create_named_mutex(const WCHAR* name, bool global, bool initialOwner);
