// A waitable timer, named ("Global\" or "Local\" + name) or not, for one-shot or periodic
// waits.
#pragma once

#include "framework/QL_object_name.h"
#include "framework/QL_types.h"
#include "platform/win32.h"

class QL_timer : public QL_types {
 public:
  QL_timer(const WCHAR* name, bool global, bool manualReset);
  QL_timer(const QL_timer&) = delete;
  QL_timer& operator=(const QL_timer&) = delete;
  virtual ~QL_timer();

  // Due `milliseconds` from now; again every `milliseconds` when periodic.
  virtual bool set(unsigned milliseconds, bool periodic);
  virtual bool cancel();
  // Waits without limit; true when the timer was signalled.
  virtual bool wait();
  virtual HANDLE handle();
  virtual const WCHAR* name();

 private:
  HANDLE m_handle;
  QL_wide_text m_name;
};
