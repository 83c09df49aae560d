// The other process of the cross-process tests. Roles:
//   hold <mutex> <ready-event>      takes the mutex, sets the event, then waits to be killed
//   try <mutex>                     exit 0 when the mutex is free at once, 1 when it is not
//   signal <event>                  sets the event and closes its handle at once
//   exists <name> <session-id>      exit 0 when an event of that name already exists, 1 if not
//   exists_as <name> <sid>          the same, in the process of that identity
#include <cstring>
#include <string>

#include "platform/settings.h"
#include "platform/synch.h"
#include "platform/threads.h"

namespace {

std::u16string wide(const char* text) {
  std::string narrow(text);
  return std::u16string(narrow.begin(), narrow.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 10;
  const std::string role = argv[1];
  const std::u16string name = wide(argv[2]);
  if (role == "hold" && argc == 4) {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    HANDLE ready = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, wide(argv[3]).c_str());
    if (mutex == nullptr || ready == nullptr) return 11;
    if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 12;
    SetEvent(ready);
    Sleep(INFINITE);
    return 13;
  }
  if (role == "try") {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    if (mutex == nullptr) return 11;
    DWORD result = WaitForSingleObject(mutex, 0);
    if (result == WAIT_OBJECT_0) return ReleaseMutex(mutex) ? 0 : 12;
    return result == WAIT_TIMEOUT ? 1 : 13;
  }
  if (role == "signal") {
    HANDLE event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (event == nullptr) return 11;
    const BOOL set = SetEvent(event);
    CloseHandle(event);
    return set ? 0 : 12;
  }
  if ((role == "exists" || role == "exists_as") && argc == 4) {
    zph::platform::set_setting(role == "exists" ? "session_id" : "identity_sid", argv[3]);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (event == nullptr) return 11;
    return GetLastError() == ERROR_ALREADY_EXISTS ? 0 : 1;
  }
  return 10;
}
