// A kernel event, named ("Global\" or "Local\" + name) or not, created not signalled; an
// existing named event is opened as it is.
#pragma once

#include "framework/QL_object_name.h"
#include "framework/QL_types.h"
#include "platform/win32.h"

class QL_event : public QL_types {
 public:
  QL_event(const WCHAR* name, bool global, bool manualReset);
  QL_event(const QL_event&) = delete;
  QL_event& operator=(const QL_event&) = delete;
  virtual ~QL_event();

  virtual bool set();
  virtual bool reset();
  // True only when the event was signalled within the time.
  virtual bool wait(unsigned milliseconds);
  virtual HANDLE handle();
  virtual const WCHAR* name();

 private:
  HANDLE m_handle;
  QL_wide_text m_name;
};
