// Window messages without windows: registered message ids, broadcasts recorded for the host
// (and handed to its observers), and message boxes answered from a setting.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

#define HWND_BROADCAST (reinterpret_cast<HWND>(static_cast<uintptr_t>(0xFFFF)))
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_ICONERROR 0x00000010u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

extern "C" {
// Ids from 0xC000 up, one per name (ignoring case) for the life of the process; 0 for "".
ZPH_PLATFORM_API UINT RegisterWindowMessageW(LPCWSTR name);
// Only HWND_BROADCAST: there are no windows (ERROR_INVALID_WINDOW_HANDLE otherwise).
ZPH_PLATFORM_API BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Recorded (see shown_message_boxes) and answered by the setting "message_box_answer" (an ID
// number), else by the box's default button.
ZPH_PLATFORM_API int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
}

namespace zph::platform {

struct PostedMessage {
  UINT message;
  std::u16string name;  // the registered name, "" for other ids
  WPARAM wParam;
  LPARAM lParam;
};
struct ShownMessageBox {
  std::u16string text;
  std::u16string caption;
  UINT type;
  int answer;
};

ZPH_PLATFORM_API std::vector<PostedMessage> posted_messages();
ZPH_PLATFORM_API std::vector<ShownMessageBox> shown_message_boxes();
ZPH_PLATFORM_API void clear_window_message_records();
// Called on the posting thread for every broadcast; answers an id to remove it later.
using BroadcastObserver = std::function<void(const PostedMessage&)>;
ZPH_PLATFORM_API int add_broadcast_observer(BroadcastObserver observer);
ZPH_PLATFORM_API void remove_broadcast_observer(int id);

}  // namespace zph::platform
