// Tells the other programs of the session that credentials or keys changed: a registered
// window message broadcast with no arguments. The system itself has no receiver.
#pragma once

#include "platform/win32.h"

// Posts the message to HWND_BROADCAST with wParam and lParam 0; PostMessageW's result.
BOOL QL_broadcast_notify();
