// The trace line builders. Each leaves the thread's last error as it found it, and none
// formats a name as part of a format: names are always arguments, so a '%' in one is text.
#include "framework/QL_trace.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/QL_com.h"
#include "framework/QL_guid.h"
#include "framework/QL_interface_association.h"
#include "framework/QL_trace_guard.h"
#include "platform/format.h"
#include "platform/library.h"
#include "platform/localmem.h"
#include "platform/system_messages.h"
#include "platform/threads.h"

namespace {

// Runs a builder's body unless this thread is inside the sink or the line would be dropped,
// keeping the caller's last error; tracing never fails its caller, so nothing escapes (not
// even an allocation failure).
template <typename Body>
void build(Body body) noexcept {
#ifdef ZPH_BENCH_TRACE_SHORT_CIRCUIT
  return;  // the bench's floor: no entry point does any work
#endif
  if (QL_trace_guard::busy()) return;
  const DWORD saved = GetLastError();
  try {
    if (QL_trace_enabled()) body(saved);
  } catch (...) {
  }
  SetLastError(saved);
}

const WCHAR* or_empty(const WCHAR* text) { return text != nullptr ? text : u""; }

bool is_qualified(const WCHAR* name) {
  return std::u16string(or_empty(name)).find(u':') != std::u16string::npos;
}

// The module's file name without folder and extension; false when it cannot be had.
bool look_up_module_name(HINSTANCE module, std::u16string* name) {
  std::vector<WCHAR> path(261);
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return false;
    if (length < path.size()) {
      std::u16string file(path.data(), length);
      const size_t slash = file.find_last_of(u"\\/");
      if (slash != std::u16string::npos) file.erase(0, slash + 1);
      const size_t dot = file.find_last_of(u'.');
      if (dot != std::u16string::npos) file.erase(dot);
      *name = file;
      return true;
    }
    path.resize(path.size() * 2);
  }
}

// The last name found and the module it belongs to. Trivially destructible, so a trace from a
// late destructor still finds it; a name too long for it is looked up each time.
struct ModuleNameCache {
  std::mutex lock;
  HINSTANCE module = nullptr;
  size_t length = 0;
  bool valid = false;
  WCHAR name[261];
};
static_assert(std::is_trivially_destructible_v<ModuleNameCache>);
ModuleNameCache g_module_name;

bool module_name(std::u16string* name) {
  const HINSTANCE module = QL_get_module_handle();
  {
    std::lock_guard<std::mutex> guard(g_module_name.lock);
    if (g_module_name.valid && g_module_name.module == module) {
      name->assign(g_module_name.name, g_module_name.length);
      return true;
    }
  }
  if (!look_up_module_name(module, name)) return false;
  if (name->size() < sizeof g_module_name.name / sizeof(WCHAR)) {
    std::lock_guard<std::mutex> guard(g_module_name.lock);
    std::copy(name->begin(), name->end(), g_module_name.name);
    g_module_name.length = name->size();
    g_module_name.module = module;
    g_module_name.valid = true;
  }
  return true;
}

// "module!" for plain function names, "" for qualified ones or when the module is unknown
// (then the failure is traced when asked).
std::u16string module_prefix(const WCHAR* name, bool trace_failure) {
  if (is_qualified(name)) return std::u16string();
  std::u16string module;
  if (module_name(&module)) return module + u"!";
  if (trace_failure) QL_trace_last_error(u"QL_trace");
  return std::u16string();
}

int pid() { return static_cast<int>(GetCurrentProcessId()); }
int tid() { return static_cast<int>(GetCurrentThreadId()); }

void write(const std::u16string& text) { QL_trace_write(text.c_str()); }

void trace_error_code(const WCHAR* name, int code) {
  const DWORD original = static_cast<DWORD>(code);
  const bool special = (original & 0x0ff00000u) != 0;
  const DWORD lookup = special ? original & ~0x0ff00000u : original;
  WCHAR* system_text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, lookup, 0, reinterpret_cast<LPWSTR>(&system_text), 0, nullptr);
  const std::unique_ptr<WCHAR, decltype(&LocalFree)> owned(system_text, &LocalFree);
  const WCHAR* kind = special ? u"Special" : u"";
  if (length != 0 && system_text != nullptr)
    write(zph::platform::format(u"%s: %sError: 0x%08x ==> %s", or_empty(name), kind, original,
                                system_text));
  else
    write(zph::platform::format(u"%s: %sError: 0x%08x\n", or_empty(name), kind, original));
}

void trace_count(const WCHAR* name, const WCHAR* operation, const void* object, int count) {
  const std::u16string whole(or_empty(name));
  const size_t colon = whole.find(u':');
  const int class_length = static_cast<int>(colon == std::u16string::npos ? whole.size() : colon);
  const std::u16string format =
      std::u16string(u"P:%4d,T:%4d %.*s::") + operation + u"[%p](%d) %s \r\n";
  write(zph::platform::format(format.c_str(), pid(), tid(), class_length, whole.c_str(), object,
                              count, count == 0 ? u"Dead!" : u""));
}

}  // namespace

void QL_trace(const WCHAR* name, int level, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  build([&](DWORD) {
    const std::u16string prefix = module_prefix(name, true);
    if (format == nullptr) {
      write(zph::platform::format(u"P:%4d,T:%4d %s%s[%d]\n", pid(), tid(), prefix.c_str(),
                                  or_empty(name), level));
      return;
    }
    const std::u16string message = zph::platform::vformat(format, args);
    const std::u16string qualified = prefix + or_empty(name);
    write(zph::platform::format(u"P:%4d,T:%4d %s[%d](%s)\n", pid(), tid(), qualified.c_str(), level,
                                message.c_str()));
  });
  va_end(args);
}

void QL_trace_message(const WCHAR* name, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  QL_vtrace_message(name, format, args);
  va_end(args);
}

void QL_vtrace_message(const WCHAR* name, const WCHAR* format, va_list args) {
  build([&](DWORD) {
    // The prefix is built apart from the caller's format, so only the caller's format converts.
    std::u16string text;
    if (is_qualified(name)) {
      text = zph::platform::format(u"P:%4d,T:%4d %s: ", pid(), tid(), or_empty(name));
    } else {
      std::u16string module;
      module_name(&module);  // an unknown module leaves the name empty
      text = zph::platform::format(u"P:%4d,T:%4d %s!%s: ", pid(), tid(), module.c_str(),
                                   or_empty(name));
    }
    va_list copy;
    va_copy(copy, args);
    text += zph::platform::vformat(or_empty(format), copy);
    va_end(copy);
    write(text);
  });
}

void QL_trace_error(const WCHAR* name, int code) {
  build([&](DWORD) { trace_error_code(name, code); });
}

void QL_trace_last_error(const WCHAR* name) {
  build([&](DWORD last_error) { trace_error_code(name, static_cast<int>(last_error)); });
}

void QL_trace_interface(const WCHAR* name, int level, const GUID* iid) {
  build([&](DWORD) {
    std::u16string interface_name;
    if (iid == nullptr || !QL_interface_association_list::instance().find(*iid, &interface_name))
      interface_name = QL_guid(iid).wstr();
    const std::u16string prefix = module_prefix(name, false);
    write(zph::platform::format(u"P:%4d,T:%4d %s%s[%d](%s)\r\n", pid(), tid(), prefix.c_str(),
                                or_empty(name), level, interface_name.c_str()));
  });
}

void QL_trace_addref(const WCHAR* name, const void* object, int count) {
  build([&](DWORD) { trace_count(name, u"AddRef", object, count); });
}

void QL_trace_release(const WCHAR* name, const void* object, int count) {
  build([&](DWORD) { trace_count(name, u"Release", object, count); });
}
