// Threads, sleeping, tick counts and process and thread ids. Thread handles are waitable:
// signalled once the thread has ended. Ticks and sleeps read the replaceable clock.
#pragma once

#include "platform/handles.h"
#include "platform/win32.h"

#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);

extern "C" {
// CREATE_SUSPENDED is not supported (ERROR_NOT_SUPPORTED).
ZPH_PLATFORM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                     LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                     LPDWORD threadId);
// The C runtime's thread start: the handle as an integer, 0 on failure.
ZPH_PLATFORM_API uintptr_t _beginthreadex(void* security, unsigned stackSize,
                                          unsigned (*start)(void*), void* argument, unsigned flags,
                                          unsigned* threadId);
ZPH_PLATFORM_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
ZPH_PLATFORM_API void Sleep(DWORD milliseconds);
ZPH_PLATFORM_API DWORD GetTickCount(void);
ZPH_PLATFORM_API ULONGLONG GetTickCount64(void);
ZPH_PLATFORM_API DWORD GetCurrentProcessId(void);
ZPH_PLATFORM_API DWORD GetCurrentThreadId(void);
}

namespace zph::platform {

// Test seam: after `succeeding` more thread creations, the next `count` fail with
// ERROR_NOT_ENOUGH_MEMORY.
ZPH_PLATFORM_API void fail_next_thread_creations(int count, int succeeding = 0);
// Test seam: GetCurrentProcessId and GetCurrentThreadId answer these values on every thread
// (0 for either restores the real ids). Kernel-object ownership keeps the real ids.
ZPH_PLATFORM_API void set_reported_ids(DWORD processId, DWORD threadId);

}  // namespace zph::platform
