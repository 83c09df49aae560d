#include "platform/handles.h"

#include <mutex>
#include <unordered_map>

namespace zph::platform {

KernelObject::~KernelObject() = default;

namespace {

// Handle values are multiples of 4 starting at 4, as on Windows; they are never reused
// while the process lives, so a stale handle names nothing instead of a new object.
struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
  uintptr_t next = 4;
};

HandleTable& table() {
  static HandleTable* instance = new HandleTable();  // never destroyed: used by static destructors
  return *instance;
}

uintptr_t key_of(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }

}  // namespace

HANDLE handle_insert(std::shared_ptr<KernelObject> object) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  uintptr_t key = t.next;
  t.next += 4;
  t.objects.emplace(key, std::move(object));
  return reinterpret_cast<HANDLE>(key);
}

std::shared_ptr<KernelObject> handle_lookup(HANDLE handle) {
  HandleTable& t = table();
  {
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(key_of(handle));
    if (it != t.objects.end()) return it->second;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

bool handle_remove(HANDLE handle) {
  std::shared_ptr<KernelObject> object;
  {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(key_of(handle));
    if (it != t.objects.end()) {
      object = std::move(it->second);
      t.objects.erase(it);
    }
  }
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Outside the table lock: closing may wake waiters or flush a file.
  object->on_handle_closed();
  return true;
}

}  // namespace zph::platform

extern "C" BOOL CloseHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return zph::platform::handle_remove(handle) ? TRUE : FALSE;
}

extern "C" HANDLE GetCurrentProcess(void) { return INVALID_HANDLE_VALUE; }

extern "C" BOOL DuplicateHandle(HANDLE, HANDLE source, HANDLE, HANDLE* target, DWORD, BOOL,
                                DWORD options) {
  auto object = zph::platform::handle_lookup(source);
  if (!object || target == nullptr) {
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *target = zph::platform::handle_insert(object);
  if (options & DUPLICATE_CLOSE_SOURCE) zph::platform::handle_remove(source);
  return TRUE;
}
