// The built-in policy defaults: the value a boolean or integer policy query answers when the
// policy document lacks the key.
#pragma once

#include "platform/win32.h"

namespace vyr::zph::base {

// Keys match ignoring case. On a match *out is a new copy of the default (freed with
// QL_free_string) and the result is true; otherwise *out is null and the result is false.
// "key_cache_expiry_period" takes its default from a localised string: when no resource
// library holds that string, the key has no default.
bool getPolicyDefault(const WCHAR* key, WCHAR** out);

}  // namespace vyr::zph::base
