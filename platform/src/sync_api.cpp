// The Windows mutex, event, waitable-timer and wait functions over the kernel-object core.
#include <unistd.h>

#include <cstring>
#include <string>

#include "local_object.h"
#include "named_table.h"
#include "platform/clock.h"
#include "platform/identity.h"
#include "platform/sddl.h"
#include "platform/settings.h"
#include "platform/synch.h"

namespace zph::platform::sync {
namespace {

const std::u16string kGlobalPrefix = u"Global\\";
const std::u16string kLocalPrefix = u"Local\\";

std::u16string ascii_to_wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// The session of the process's "Local\" names. Each identity is a logon session of its own,
// as on Windows, where the user instances of two users never share a "Local\" object: so
// the default is the identity's SID, not the Linux session that every process shares here.
std::u16string session_key() {
  if (auto session = setting("session_id")) return ascii_to_wide(*session);
  return process_sid();
}

// "Global\x" is one name machine-wide; "Local\x" and a bare "x" are names of the session.
std::u16string table_key(const char16_t* name) {
  std::u16string full(name);
  if (full.compare(0, kGlobalPrefix.size(), kGlobalPrefix) == 0) return full;
  if (full.compare(0, kLocalPrefix.size(), kLocalPrefix) == 0) full.erase(0, kLocalPrefix.size());
  return kLocalPrefix + session_key() + u"\\" + full;
}

HANDLE create(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, Kind kind, bool create_missing,
              void (*init)(ObjectState&, uint32_t, const OwnerId&), uint32_t flags) {
  if (name == nullptr || name[0] == u'\0') {
    if (!create_missing) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    auto object = std::make_shared<LocalObject>(kind);
    init(object->state(), flags, current_owner());
    HANDLE handle = handle_insert(object);
    SetLastError(ERROR_SUCCESS);
    return handle;
  }
  DWORD error = 0;
  NamedTable* table = named_table(&error);
  if (table == nullptr) {
    SetLastError(error);
    return nullptr;
  }
  const char16_t* security = nullptr;
  if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr)
    security = security_descriptor_text(attributes->lpSecurityDescriptor);
  NamedOpen opened =
      named_open(table, table_key(name), kind, create_missing, init, flags, security);
  if (opened.error != 0) {
    SetLastError(opened.error);
    return nullptr;
  }
  HANDLE handle = handle_insert(std::make_shared<NamedObject>(opened.table, opened.index));
  SetLastError(opened.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

void init_mutex(ObjectState& s, uint32_t flags, const OwnerId& me) {
  if (flags & CREATE_MUTEX_INITIAL_OWNER) {
    s.owner = me;
    s.recursion = 1;
  }
}

void init_event(ObjectState& s, uint32_t flags, const OwnerId&) {
  s.manual_reset = (flags & CREATE_EVENT_MANUAL_RESET) ? 1 : 0;
  s.signalled = (flags & CREATE_EVENT_INITIAL_SET) ? 1 : 0;
}

void init_timer(ObjectState& s, uint32_t flags, const OwnerId&) {
  s.manual_reset = (flags & CREATE_WAITABLE_TIMER_MANUAL_RESET) ? 1 : 0;
}

void init_nothing(ObjectState&, uint32_t, const OwnerId&) {}

// Runs `change` on the state of a handle of `kind` under its domain's lock; wakes the
// domain's waiters when `change` says so. FALSE (ERROR_INVALID_HANDLE) for another kind.
template <typename F>
BOOL with_state(HANDLE handle, Kind kind, F change) {
  auto object = handle_lookup_as<Waitable>(handle);
  if (!object || object->state().kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Domain& domain = object->domain();
  domain.lock();
  DWORD error = 0;
  bool wake = change(object->state(), &error);
  domain.unlock();
  if (wake) domain.wake();
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

std::shared_ptr<Waitable> waitable(HANDLE handle) {
  auto object = handle_lookup_as<Waitable>(handle);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace
}  // namespace zph::platform::sync

using namespace zph::platform::sync;

extern "C" HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  return CreateMutexExW(attributes, name, initialOwner ? CREATE_MUTEX_INITIAL_OWNER : 0,
                        MUTEX_ALL_ACCESS);
}

extern "C" HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags,
                                 DWORD) {
  return create(attributes, name, kMutex, true, init_mutex, flags);
}

extern "C" HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  return create(nullptr, name, kMutex, false, init_nothing, 0);
}

extern "C" BOOL ReleaseMutex(HANDLE mutex) {
  const OwnerId me = current_owner();
  return with_state(mutex, kMutex, [&](ObjectState& s, DWORD* error) {
    if (s.owner.pid != me.pid || s.owner.tid != me.tid || s.owner.start != me.start) {
      *error = ERROR_NOT_OWNER;
      return false;
    }
    if (--s.recursion > 0) return false;
    s.owner = OwnerId{};
    return true;
  });
}

extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                               BOOL initialState, LPCWSTR name) {
  DWORD flags =
      (manualReset ? CREATE_EVENT_MANUAL_RESET : 0) | (initialState ? CREATE_EVENT_INITIAL_SET : 0);
  return CreateEventExW(attributes, name, flags, EVENT_ALL_ACCESS);
}

extern "C" HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags,
                                 DWORD) {
  return create(attributes, name, kEvent, true, init_event, flags);
}

extern "C" HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
  return create(nullptr, name, kEvent, false, init_nothing, 0);
}

extern "C" BOOL SetEvent(HANDLE event) {
  return with_state(event, kEvent, [](ObjectState& s, DWORD*) {
    s.signalled = 1;
    return true;
  });
}

extern "C" BOOL ResetEvent(HANDLE event) {
  return with_state(event, kEvent, [](ObjectState& s, DWORD*) {
    s.signalled = 0;
    return false;
  });
}

extern "C" HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                       LPCWSTR name) {
  return CreateWaitableTimerExW(
      attributes, name, manualReset ? CREATE_WAITABLE_TIMER_MANUAL_RESET : 0, TIMER_ALL_ACCESS);
}

extern "C" HANDLE CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name,
                                         DWORD flags, DWORD) {
  return create(attributes, name, kTimer, true, init_timer, flags);
}

extern "C" BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period,
                                 PTIMERAPCROUTINE, LPVOID, BOOL) {
  if (dueTime == nullptr || period < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const LONGLONG due = dueTime->QuadPart;
  zph::platform::Clock& clock = zph::platform::clock();
  const int64_t now = static_cast<int64_t>(clock.monotonic_ms());
  int64_t delay_ms = 0;
  if (due < 0) {
    // Relative, in 100-ns units; rounded up so the timer never fires early.
    const uint64_t units = static_cast<uint64_t>(-(due + 1)) + 1;
    delay_ms = static_cast<int64_t>((units + 9999) / 10000);
  } else if (due > 0) {
    // An absolute FILETIME: 100-ns units since 1601.
    constexpr int64_t kFiletimeToUnixMs = 11644473600000;
    delay_ms = std::max<int64_t>(due / 10000 - kFiletimeToUnixMs - clock.unix_time_ms(), 0);
  }
  return with_state(timer, kTimer, [&](ObjectState& s, DWORD*) {
    s.armed = 1;
    s.signalled = 0;
    s.due_ms = now + delay_ms;
    s.period_ms = period;
    s.raw_due = due;
    s.has_setting = 1;
    return true;
  });
}

extern "C" BOOL CancelWaitableTimer(HANDLE timer) {
  return with_state(timer, kTimer, [](ObjectState& s, DWORD*) {
    s.armed = 0;
    return true;
  });
}

extern "C" DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto object = waitable(handle);
  if (!object) return WAIT_FAILED;
  return wait_for({object}, false, milliseconds);
}

extern "C" DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                        DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Waitable>> objects;
  for (DWORD i = 0; i < count; ++i) {
    auto object = waitable(handles[i]);
    if (!object) return WAIT_FAILED;
    if (waitAll) {
      for (const auto& other : objects)
        if (&other->state() == &object->state()) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
    }
    objects.push_back(std::move(object));
  }
  return wait_for(objects, waitAll != FALSE, milliseconds);
}

namespace zph::platform {

bool timer_last_setting(HANDLE timer, LONGLONG* dueTime, LONG* period) {
  bool set = false;
  LONGLONG due = 0;
  LONG per = 0;
  BOOL ok = with_state(timer, kTimer, [&](ObjectState& s, DWORD*) {
    set = s.has_setting != 0;
    due = s.raw_due;
    per = s.period_ms;
    return false;
  });
  if (!ok || !set) return false;
  if (dueTime != nullptr) *dueTime = due;
  if (period != nullptr) *period = per;
  return true;
}

std::u16string recorded_security(HANDLE object) {
  auto named = handle_lookup_as<NamedObject>(object);
  return named ? named->security_text() : std::u16string();
}

}  // namespace zph::platform
