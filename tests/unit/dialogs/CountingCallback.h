// A callback that records what the library reports, for tests that drive the library directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dialogs/UIinterface.h"

namespace dialogs_test {

class CountingCallback : public vyr::zph::ui::UiCallback {
 public:
  void SetString(const char16_t* name, const char16_t* value) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    strings[name] = value;
  }
  int GetString(const char16_t*, char16_t* buffer, int size) override {
    if (buffer != nullptr && size > 0) buffer[0] = 0;
    return 0;
  }
  void SetInt(const char16_t* name, int value) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ints[name] = value;
  }
  int GetInt(const char16_t*) override { return 0; }
  // Notifies under the lock, so a test may drop the callback as soon as its wait returns.
  void Done(int value, unsigned index) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    dones.emplace_back(value, index);
    m_changed.notify_all();
  }
  bool waitForDones(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(20),
                              [&] { return dones.size() >= count; });
  }
  std::vector<std::pair<int, unsigned>> reported() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return dones;
  }
  std::map<std::u16string, std::u16string> strings;
  std::map<std::u16string, int> ints;

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::pair<int, unsigned>> dones;
};

}  // namespace dialogs_test
