// The process's one handle table: kernel objects, threads, files and devices all live here,
// so that CloseHandle, waits and INVALID_HANDLE_VALUE behave alike for every kind.
#pragma once

#include <memory>

#include "platform/win32.h"

namespace zph::platform {

// Anything a HANDLE can name. Kinds add their own interfaces (waitable, file, device).
class KernelObject {
 public:
  virtual ~KernelObject();
  // Called when a handle to the object is closed; the object lives on while other handles
  // or in-flight operations hold it.
  virtual void on_handle_closed() {}
};

// Adds an object and answers its new handle (never null, never INVALID_HANDLE_VALUE).
ZPH_PLATFORM_API HANDLE handle_insert(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null (last error ERROR_INVALID_HANDLE) when there is none.
ZPH_PLATFORM_API std::shared_ptr<KernelObject> handle_lookup(HANDLE handle);
// Typed lookup: null when the handle names another kind of object.
template <typename T>
std::shared_ptr<T> handle_lookup_as(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(handle_lookup(handle));
}
// Removes the handle; false (ERROR_INVALID_HANDLE) when it names nothing.
ZPH_PLATFORM_API bool handle_remove(HANDLE handle);

}  // namespace zph::platform

extern "C" {
ZPH_PLATFORM_API BOOL CloseHandle(HANDLE handle);
#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002
ZPH_PLATFORM_API HANDLE GetCurrentProcess(void);
ZPH_PLATFORM_API BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess,
                                      HANDLE* target, DWORD access, BOOL inherit, DWORD options);
}
