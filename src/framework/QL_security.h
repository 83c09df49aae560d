// The security attributes every named kernel object of the framework is created with:
// the local system account and Administrators get full access, authenticated users may
// wait on the object and change its state (set and reset, release, set and cancel), so that
// the service and the users' sessions can open each other's objects.
#pragma once

#include "platform/win32.h"

// Null when the descriptor cannot be made; free with QL_free_security_attributes.
SECURITY_ATTRIBUTES* QL_make_security_attributes();
// Frees the attributes and their descriptor; null is ignored.
void QL_free_security_attributes(SECURITY_ATTRIBUTES* attributes);

// Runs `create(attributes)` with the attributes above for a named object and with none for
// an unnamed one (null name); frees them after, keeping the creation's last error.
template <typename Create>
HANDLE QL_create_secured(const WCHAR* full_name, Create create) {
  SECURITY_ATTRIBUTES* attributes = full_name != nullptr ? QL_make_security_attributes() : nullptr;
  HANDLE handle = create(attributes);
  const DWORD error = GetLastError();
  QL_free_security_attributes(attributes);
  SetLastError(error);
  return handle;
}
