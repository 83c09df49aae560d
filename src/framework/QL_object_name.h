// Names of the framework's kernel objects: "Global\" or "Local\" before the bare name.
#pragma once

#include <memory>

#include "platform/win32.h"

// An owned, null-terminated wide text; null stands for "no name".
using QL_wide_text = std::unique_ptr<WCHAR[]>;

// "Global\" + name when global, "Local\" + name otherwise; null for a null name.
QL_wide_text QL_make_object_name(const WCHAR* name, bool global);
