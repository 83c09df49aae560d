#include "EventSignal.h"

#if __has_include("platform/synch.h")
#include "platform/handles.h"
#include "platform/synch.h"
#define ZPH_SERVER_HAS_EVENTS 1
#else
#define ZPH_SERVER_HAS_EVENTS 0
#endif

namespace zph::server {

namespace {

bool set_global_event(const std::u16string& name) {
#if ZPH_SERVER_HAS_EVENTS
  const std::u16string full = u"Global\\" + name;
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, full.c_str());
  if (!event) return false;
  const BOOL set = SetEvent(event);
  CloseHandle(event);
  return set != FALSE;
#else
  (void)name;
  return false;
#endif
}

}  // namespace

bool EventSignal::available() { return ZPH_SERVER_HAS_EVENTS != 0; }

bool EventSignal::signal(const std::u16string& name) {
  if (name.empty() || !set_global_event(name)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_[name];
  return true;
}

int64_t EventSignal::count(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = counts_.find(name);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace zph::server
