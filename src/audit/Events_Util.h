// Sends one audit event through the core service, adding the sender's domain and the time.
// Made on the stack for each event.
#pragma once

#include <map>
#include <string>

#include "platform/win32.h"

class Events_Util {
 public:
  Events_Util() = default;
  Events_Util(const Events_Util&) = delete;
  Events_Util& operator=(const Events_Util&) = delete;
  virtual ~Events_Util() = default;

  // The core service's result; the fields go out in ascending order of their names.
  HRESULT sendEvent(int eventId, int severity, double time,
                    const std::map<std::u16string, std::u16string>& fields, const WCHAR* table);
  // The calling thread's account as "DOMAIN\user"; empty when it cannot be had.
  std::u16string getUserName();
};
