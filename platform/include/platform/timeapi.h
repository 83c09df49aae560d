// The time of day from the replaceable clock (clock.h).
#pragma once

#include "platform/win32.h"

typedef SYSTEMTIME* LPSYSTEMTIME;
typedef FILETIME* LPFILETIME;

extern "C" {
ZPH_PLATFORM_API void GetLocalTime(LPSYSTEMTIME time);
ZPH_PLATFORM_API void GetSystemTime(LPSYSTEMTIME time);
// 100-nanosecond intervals since 1601-01-01 UTC.
ZPH_PLATFORM_API void GetSystemTimeAsFileTime(LPFILETIME time);
}
