// The trace switch: tracing is on when any loaded user profile (any subkey of HKEY_USERS)
// holds EnableUserModeTrace as a 4-byte REG_DWORD of 1 under the product's logging key.
#pragma once

class QL_trace_switch {
 public:
  // Reads the profiles now, in enumeration order, stopping at the first that switches on.
  static bool read();
};
