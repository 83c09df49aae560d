// Localised string resources by id. The lookup itself is a replaceable resolver, so the
// resource-library reader can be plugged in and tests can answer strings of their own;
// by default it answers null, as for an id that no resource library holds.
#pragma once

#include "platform/win32.h"

// A new text that the caller frees with QL_free_string, or null when there is none.
WCHAR* QL_load_string(unsigned id);

// A resolver answers texts allocated as QL_dup_string allocates them, or null.
using QL_string_resolver = WCHAR* (*)(unsigned id);
// Installs a resolver; null restores the default.
void QL_set_string_resolver(QL_string_resolver resolver);
