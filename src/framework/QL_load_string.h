// Localised string resources. A string is looked for in the resource libraries beside the
// module ("oem.dll" for ids 20000 to 24999, then "VyrResource.dll") and then in the module
// itself, each in the language variant that best fits the user's language.
#pragma once

#include "framework/QL_path.h"
#include "platform/resources.h"
#include "platform/win32.h"

// A new text that the caller frees with QL_free_string, or null when no library holds it.
WCHAR* QL_load_string(unsigned id);

// The user's language: ForcedLanguage, then PreferredLanguage (per-user registry DWORDs),
// then the user interface language unless it is 0x0578, the user's and the system's default
// language, and finally 1033.
LANGID QL_get_ui_language();

// Finds resource id of the type in the best variant of a library: with a file name, path is
// the library's folder; without one (null), path is the library's full path. For string
// tables the id is the string's id, and a block counts only when that string is in it and
// not empty. The module comes from the library cache and stays loaded.
bool QL_load_language_library(unsigned id, const QL_path& path, const WCHAR* file, LPCWSTR type,
                              HMODULE* module, HRSRC* resource);
