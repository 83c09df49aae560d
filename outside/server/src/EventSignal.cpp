#include "EventSignal.h"

#include "platform/handles.h"
#include "platform/synch.h"

namespace zph::server {

namespace {

bool set_global_event(const std::u16string& name) {
  const std::u16string full = u"Global\\" + name;
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, full.c_str());
  if (!event) return false;
  const BOOL set = SetEvent(event);
  CloseHandle(event);
  return set != FALSE;
}

}  // namespace

bool EventSignal::signal(const std::u16string& name) {
  if (name.empty()) return false;
  // Held across the set: the woken waiter may ask for the count at once, and must see it.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!set_global_event(name)) return false;
  ++counts_[name];
  return true;
}

int64_t EventSignal::count(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = counts_.find(name);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace zph::server
