// Shared fixture for the dialog bridge and the dialog library: a fresh root, a scripted
// answer file, policy and user-data doubles, and a watchdog for calls that should end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "authprovider/iUiPolicy.h"
#include "authprovider/iUiUserData.h"
#include "platform/handles.h"
#include "platform/synch.h"
#include "unit/platform_system/fresh_root.h"

namespace dialogs_test {

// Base64 of the UTF-8 text, as policy documents carry messages.
QL_string policyMessage(const std::string& utf8);

// Counts its fetches as the module's policy would make them: one per query asked of it, one
// per reader on its first query (the reader then answers from what it fetched).
class FakePolicy : public vyr::zph::authprovider::iUiPolicy {
 public:
  bool getBool(const QL_string& key, bool* out) override;
  bool getString(const QL_string& key, QL_string& out) override;
  std::unique_ptr<vyr::zph::authprovider::iUiPolicy> reader() override;
  std::map<std::u16string, bool> bools;
  std::map<std::u16string, QL_string> strings;
  int fetches = 0;
};

class FakeUserData : public vyr::zph::authprovider::iUiUserData {
 public:
  void getLogonName(vyr::zph::authprovider::UserDataControl* user, QL_string& out) override {
    out = logonName.c_str();
  }
  int getPasswordState(vyr::zph::authprovider::UserDataControl*) override { return passwordState; }
  int getPasswordAutoId(vyr::zph::authprovider::UserDataControl*) override {
    return passwordAutoId;
  }
  int getScPkiAutoId(vyr::zph::authprovider::UserDataControl*) override { return scPkiAutoId; }
  std::u16string logonName = u"EXAMPLE\\bob";
  int passwordState = 3;
  int passwordAutoId = 41;
  int scPkiAutoId = 77;
};

// A stand-in for the controller's user-data control; only its address is passed.
inline vyr::zph::authprovider::UserDataControl* someUser() {
  static int anything;
  return reinterpret_cast<vyr::zph::authprovider::UserDataControl*>(&anything);
}

class DialogRoot : public FreshRoot {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Replaces the scripted answers; takes effect for the library's next static state.
  void writeScript(const std::string& text);
  void writePlaceholderSetting(const std::u16string& value);
};

// Sets the named event that releases a call the script holds inside the library; set again
// when the test ends, so a failing test never leaves a call held.
class HeldCall {
 public:
  explicit HeldCall(const char16_t* name)
      : m_event(CreateEventW(nullptr, TRUE, FALSE, name), CloseHandle) {}
  ~HeldCall() { release(); }
  bool ready() const { return m_event != nullptr; }
  void release() {
    if (m_event) SetEvent(m_event.get());
  }

 private:
  std::unique_ptr<void, BOOL (*)(HANDLE)> m_event;
};

constexpr auto kWatchdog = std::chrono::seconds(20);

// Runs a call that must end on its own; a hang fails the test instead of blocking it.
template <typename Result>
Result withWatchdog(std::function<Result()> call, std::function<void()> unblock) {
  auto running = std::async(std::launch::async, call);
  if (running.wait_for(kWatchdog) != std::future_status::ready) {
    ADD_FAILURE() << "a dialog call did not end: Done missing";
    unblock();
  }
  return running.get();
}

}  // namespace dialogs_test
