// The answers waiting to be fetched, per correlation id, and the answer modes pushed by tests.
// Late answers are kept by a timer thread of the book, so a late answer never holds up
// other requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/ServerLink.h"

namespace zph::server {

struct ModeEntry {
  AnswerMode mode = AnswerMode::Normal;
  int64_t value = 0;
};

class AnswerBook {
 public:
  AnswerBook();
  ~AnswerBook();
  AnswerBook(const AnswerBook&) = delete;
  AnswerBook& operator=(const AnswerBook&) = delete;

  void push_mode(ModeEntry mode);
  // The mode for the next answered request (Normal when none was pushed).
  ModeEntry take_mode();
  // The pushed modes that no request has taken yet.
  int64_t pending_modes();

  // Keeps the answer now, or after delay_ms on the timer thread; then runs on_kept.
  void keep(int64_t serial, std::string answer, std::function<void()> on_kept);
  void keep_later(int64_t serial, std::string answer, uint32_t delay_ms,
                  std::function<void()> on_kept);
  // The oldest answer for the serial, taken out of the book; empty when there is none.
  std::string take(int64_t serial);
  // True as soon as an answer for the serial is kept; false after the time-out.
  bool await(int64_t serial, uint32_t timeout_ms);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    int64_t serial;
    std::string answer;
    std::function<void()> on_kept;
  };
  void timer_loop();

  std::mutex mutex_;
  std::condition_variable kept_;
  std::condition_variable timer_wake_;
  std::deque<ModeEntry> modes_;
  std::map<int64_t, std::deque<std::string>> answers_;
  std::vector<Pending> pending_;  // kept sorted by due time
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace zph::server
