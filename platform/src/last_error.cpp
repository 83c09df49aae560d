#include "platform/win32.h"

namespace {
thread_local DWORD t_last_error = ERROR_SUCCESS;
}

extern "C" DWORD GetLastError(void) { return t_last_error; }
extern "C" void SetLastError(DWORD error) { t_last_error = error; }
