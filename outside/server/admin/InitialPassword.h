// The initial password: the value that opens a password token in its initial state. The
// system reads it from its settings (HKLM "SOFTWARE\Varnok\ZPH\Settings", REG_SZ
// "InitialPassword"); tokens made here must use the same value, so zph-admin reads the same
// setting under the root it shares, or a file the operator names. Never shown.
#pragma once

#include <string>

#include "framework/QL_string.h"

namespace zph::server {

// From file when it is not empty, else from the setting. False, with a reason in error, when
// the value is missing or is not five decimal digits.
bool read_initial_password(const std::string& file, QL_string& out, std::string& error);

}  // namespace zph::server
