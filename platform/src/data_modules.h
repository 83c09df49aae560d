// What the library functions need to know of the data-file handles that LoadLibraryExW
// answers (resources.cpp): they are never dlopen handles.
#pragma once

#include <string>

#include "platform/win32.h"

namespace zph::platform {

// True for a value of the data-file handle form (odd), whether or not it is still open.
bool is_data_handle_value(HMODULE module);
// The Linux path an open data-file handle was read from; false for any other handle.
bool data_module_file(HMODULE module, std::string* path);

}  // namespace zph::platform
