#include "platform/winuser.h"

#include <map>
#include <mutex>

#include "platform/settings.h"
#include "platform/text.h"

namespace zph::platform {

namespace {

struct WindowMessages {
  std::mutex lock;
  std::map<std::u16string, UINT> ids;  // upper-cased names
  std::map<UINT, std::u16string> names;
  UINT next = 0xC000;
  std::vector<PostedMessage> posted;
  std::vector<ShownMessageBox> boxes;
  std::map<int, BroadcastObserver> observers;
  int next_observer = 1;
};

WindowMessages& state() {
  static WindowMessages* instance = new WindowMessages();
  return *instance;
}

int default_answer(UINT type) {
  static const int buttons[][3] = {{IDOK, IDOK, IDOK},          {IDOK, IDCANCEL, IDCANCEL},
                                   {IDABORT, IDRETRY, IDIGNORE}, {IDYES, IDNO, IDCANCEL},
                                   {IDYES, IDNO, IDNO},          {IDRETRY, IDCANCEL, IDCANCEL}};
  UINT kind = type & 0xF;
  if (kind > 5) return IDOK;
  UINT which = (type & MB_DEFBUTTON3) ? 2 : (type & MB_DEFBUTTON2) ? 1 : 0;
  return buttons[kind][which];
}

}  // namespace

std::vector<PostedMessage> posted_messages() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().posted;
}

std::vector<ShownMessageBox> shown_message_boxes() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().boxes;
}

void clear_window_message_records() {
  std::lock_guard<std::mutex> guard(state().lock);
  state().posted.clear();
  state().boxes.clear();
}

int add_broadcast_observer(BroadcastObserver observer) {
  std::lock_guard<std::mutex> guard(state().lock);
  int id = state().next_observer++;
  state().observers[id] = std::move(observer);
  return id;
}

void remove_broadcast_observer(int id) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().observers.erase(id);
}

}  // namespace zph::platform

using namespace zph::platform;

extern "C" UINT RegisterWindowMessageW(LPCWSTR name) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string key(name);
  for (char16_t& c : key) c = towupper_ascii(c);
  WindowMessages& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.ids.find(key);
  if (it != s.ids.end()) return it->second;
  if (s.next > 0xFFFF) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  UINT id = s.next++;
  s.ids[key] = id;
  s.names[id] = name;
  return id;
}

extern "C" BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (window != HWND_BROADCAST) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  PostedMessage posted{message, u"", wParam, lParam};
  std::vector<BroadcastObserver> observers;
  {
    WindowMessages& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto name = s.names.find(message);
    if (name != s.names.end()) posted.name = name->second;
    s.posted.push_back(posted);
    for (const auto& entry : s.observers) observers.push_back(entry.second);
  }
  // Outside the lock: an observer may post or read the records itself.
  for (const BroadcastObserver& observer : observers) observer(posted);
  return TRUE;
}

extern "C" int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
  int answer = default_answer(type);
  if (auto configured = setting("message_box_answer")) {
    int value = std::atoi(configured->c_str());
    if (value >= IDOK && value <= IDNO) answer = value;
  }
  std::lock_guard<std::mutex> guard(state().lock);
  state().boxes.push_back({text != nullptr ? text : u"", caption != nullptr ? caption : u"", type, answer});
  return answer;
}
