#include "base/BroadcastNotify.h"

#include <atomic>

#include "framework/QL_trace.h"
#include "platform/winuser.h"

namespace {

constexpr WCHAR kMessageName[] = u"{1E68BE4E-567E-44a3-94F1-81E5ECC28715}";

// Registered once per process; a race only registers the same name twice, which yields the
// same id.
std::atomic<UINT> g_message{0};

}  // namespace

BOOL QL_broadcast_notify() {
  QL_trace(u"QL_broadcast_notify", 0);
  UINT message = g_message.load();
  while (message == 0) {
    message = RegisterWindowMessageW(kMessageName);
    g_message.store(message);
  }
  return PostMessageW(HWND_BROADCAST, message, 0, 0);
}
