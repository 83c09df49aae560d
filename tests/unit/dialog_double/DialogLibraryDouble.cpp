#include "DialogLibraryDouble.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace dialog_double {
namespace {

struct Call {
  std::string kind;
  unsigned index = 0;
  vyr::zph::ui::UiCallback* callback = nullptr;
  bool open = true;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Call> g_calls;
bool g_throwNext = false;

int record(const char* kind, unsigned index, vyr::zph::ui::UiCallback* callback, int answer) {
  bool fail = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back({kind, index, callback, true});
    fail = g_throwNext;
    g_throwNext = false;
  }
  g_changed.notify_all();
  if (fail) throw std::runtime_error(std::string(kind) + " failed after its dialog started");
  return answer;
}

// Reports outside the lock: the callback takes the bridge's own locks.
void report(vyr::zph::ui::UiCallback* callback, unsigned index, int value,
            const std::vector<std::pair<std::u16string, int>>& ints,
            const std::vector<std::pair<std::u16string, std::u16string>>& texts) {
  for (const auto& [name, number] : ints) callback->SetInt(name.c_str(), number);
  for (const auto& [name, text] : texts) callback->SetString(name.c_str(), text.c_str());
  callback->Done(value, index);
}

}  // namespace

void throwOnNextCall() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_throwNext = true;
}

bool waitForCalls(std::size_t count, std::chrono::milliseconds within) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, within, [&] { return g_calls.size() >= count; });
}

std::size_t callCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls.size();
}

std::string kind(std::size_t call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return call < g_calls.size() ? g_calls[call].kind : std::string();
}

void finish(std::size_t call, int value, const std::vector<std::pair<std::u16string, int>>& ints,
            const std::vector<std::pair<std::u16string, std::u16string>>& texts) {
  vyr::zph::ui::UiCallback* callback = nullptr;
  unsigned index = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (call >= g_calls.size() || !g_calls[call].open) throw std::logic_error("no such open call");
    g_calls[call].open = false;
    callback = g_calls[call].callback;
    index = g_calls[call].index;
  }
  report(callback, index, value, ints, texts);
}

void reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.clear();
  g_throwNext = false;
}

}  // namespace dialog_double

namespace vyr::zph::ui {

using dialog_double::record;

Credentials::Credentials() : flags(0), m_lastShown(0) {}
Credentials::~Credentials() = default;

UIinterface::UIinterface() : toasterReady(false) {}
UIinterface::~UIinterface() = default;

int UIinterface::GetUsername(unsigned index, const char16_t*, const char16_t*,
                             UiCallback* callback) {
  return record("GetUsername", index, callback, 0);
}

int UIinterface::Authenticate(unsigned index, const char16_t*, Credentials& credentials,
                              CREDENTIAL preselected, const char16_t*, int, int, int, int, int,
                              UiCallback* callback) {
  credentials.m_lastShown = preselected;  // as the library keeps it
  return record("Authenticate", index, callback, 0);
}

int UIinterface::ChooseCredential(unsigned index, Credentials&, CREDENTIAL, UiCallback* callback) {
  return record("ChooseCredential", index, callback, 0);
}

int UIinterface::GetLDAPpassword(unsigned index, const char16_t*, const char16_t*, int,
                                 UiCallback* callback) {
  return record("GetLDAPpassword", index, callback, 0);
}

int UIinterface::NewPassword(unsigned index, const char16_t*, CREDENTIAL, int32_t, int32_t, int32_t,
                             int32_t, int32_t, int32_t, int, int, UiCallback* callback) {
  return record("NewPassword", index, callback, 0);
}

int UIinterface::RecoverPassword(unsigned index, const char16_t*, const char16_t*, const char16_t*,
                                 CREDENTIAL, Credentials&, const int&, UiCallback* callback) {
  return record("RecoverPassword", index, callback, 0);
}

int UIinterface::RecoveryError(unsigned index, const char16_t*, UiCallback* callback) {
  return record("RecoveryError", index, callback, 0);
}

// The message calls answer nonzero when shown.
int UIinterface::ShowError(unsigned index, unsigned, unsigned, int32_t, UiCallback* callback) {
  return record("ShowError", index, callback, 1);
}

int UIinterface::ShowError(unsigned index, const char16_t*, unsigned, int32_t,
                           UiCallback* callback) {
  return record("ShowError", index, callback, 1);
}

int UIinterface::ShowMessage(unsigned index, const char16_t*, unsigned, UiCallback* callback) {
  return record("ShowMessage", index, callback, 1);
}

int UIinterface::LockoutUser(unsigned, int) { return 0; }

void UIinterface::CloseRunningDialogs() {
  std::vector<std::pair<UiCallback*, unsigned>> closing;
  {
    std::lock_guard<std::mutex> lock(dialog_double::g_mutex);
    for (auto& call : dialog_double::g_calls) {
      if (!call.open) continue;
      call.open = false;
      closing.emplace_back(call.callback, call.index);
    }
  }
  // Each closed dialog still reports its Done, from a thread of the library.
  std::thread reporter([closing] {
    for (const auto& [callback, index] : closing) dialog_double::report(callback, index, 1, {}, {});
  });
  reporter.join();
}

UIinterface* UIinterface::get() {
  static UIinterface shared;
  return &shared;
}

void UIinterface::freeStatics() {}

int UIinterface::ShowSynchroniseWarning() { return 0; }
int UIinterface::EndSynchroniseWarning() { return 0; }

int UIinterface::ShowToaster(unsigned index, const char16_t*, unsigned, UiCallback* callback) {
  return record("ShowToaster", index, callback, 1);
}

}  // namespace vyr::zph::ui
