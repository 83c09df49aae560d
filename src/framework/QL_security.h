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
