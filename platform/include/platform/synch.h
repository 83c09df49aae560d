// Mutexes, events, waitable timers and waits. Named objects are shared by every process
// under the same root: "Global\" names machine-wide, "Local\" names (and names without a
// prefix) within the session: the platform setting "session_id" when set, otherwise the
// process identity's SID, so that each identity has a session of its own as each logon
// session has on Windows. Security attributes are recorded with a named object but not
// enforced.
#pragma once

#include <string>

#include "platform/handles.h"
#include "platform/win32.h"

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_ABANDONED WAIT_ABANDONED_0
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define GENERIC_ALL 0x10000000u

#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | MUTEX_MODIFY_STATE)
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0003u)
#define TIMER_QUERY_STATE 0x0001u
#define TIMER_MODIFY_STATE 0x0002u
#define TIMER_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0003u)

#define CREATE_MUTEX_INITIAL_OWNER 0x00000001u
#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u
#define CREATE_WAITABLE_TIMER_MANUAL_RESET 0x00000001u

typedef void (*PTIMERAPCROUTINE)(LPVOID arg, DWORD timerLow, DWORD timerHigh);

extern "C" {
ZPH_PLATFORM_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner,
                                     LPCWSTR name);
ZPH_PLATFORM_API HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags,
                                       DWORD desiredAccess);
ZPH_PLATFORM_API HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
ZPH_PLATFORM_API BOOL ReleaseMutex(HANDLE mutex);

ZPH_PLATFORM_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                     BOOL initialState, LPCWSTR name);
ZPH_PLATFORM_API HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags,
                                       DWORD desiredAccess);
ZPH_PLATFORM_API HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
ZPH_PLATFORM_API BOOL SetEvent(HANDLE event);
ZPH_PLATFORM_API BOOL ResetEvent(HANDLE event);

ZPH_PLATFORM_API HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                             LPCWSTR name);
ZPH_PLATFORM_API HANDLE CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name,
                                               DWORD flags, DWORD desiredAccess);
// dueTime in 100-nanosecond units: negative is relative to now, positive an absolute
// FILETIME. period in milliseconds, 0 for a one-shot timer. Completion routines are not run.
ZPH_PLATFORM_API BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period,
                                       PTIMERAPCROUTINE completion, LPVOID completionArg,
                                       BOOL resume);
ZPH_PLATFORM_API BOOL CancelWaitableTimer(HANDLE timer);

ZPH_PLATFORM_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
ZPH_PLATFORM_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                              DWORD milliseconds);
}

namespace zph::platform {

// What the last SetWaitableTimer on this timer was given (tests check callers' arithmetic).
// False when the handle is not a timer or was never set.
ZPH_PLATFORM_API bool timer_last_setting(HANDLE timer, LONGLONG* dueTime, LONG* period);
// The security descriptor recorded with a named object, as SDDL text; empty when none was
// given or the handle is not a named object.
ZPH_PLATFORM_API std::u16string recorded_security(HANDLE object);

}  // namespace zph::platform
