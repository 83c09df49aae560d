/*
 * Holds finished answers under their serial until a caller takes them, and hands out pushed modes
 * first in, first out. An answer is filed at once or parked in a list sorted by due time, from
 * which a single timer thread moves it over. One mutex guards all of this state; callbacks run
 * with it released, so they may call back into the book.
 */
#include "AnswerBook.h"

#include <algorithm>

namespace zph::server {

// The thread starts here and uses the mutex, the lists and the flag at once, so timer_ must stay
// the last member declared.
AnswerBook::AnswerBook() : timer_([this] { timer_loop(); }) {}

// Answers whose delay is still running are dropped, and their callbacks never run.
AnswerBook::~AnswerBook() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  timer_wake_.notify_all();
  timer_.join();
}

void AnswerBook::push_mode(ModeEntry mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  modes_.push_back(mode);
}

ModeEntry AnswerBook::take_mode() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (modes_.empty()) return {};
  ModeEntry m = modes_.front();
  modes_.pop_front();
  return m;
}

int64_t AnswerBook::pending_modes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int64_t>(modes_.size());
}

void AnswerBook::keep(int64_t serial, std::string answer, std::function<void()> on_kept) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[serial].push_back(std::move(answer));
  }
  kept_.notify_all();
  if (on_kept) on_kept();
}

void AnswerBook::keep_later(int64_t serial, std::string answer, uint32_t delay_ms,
                            std::function<void()> on_kept) {
  Pending p{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), serial,
            std::move(answer), std::move(on_kept)};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // upper_bound places a new entry behind those with an equal due time: with 100, 200, 200
    // parked, another 200 goes last.
    const auto at = std::upper_bound(pending_.begin(), pending_.end(), p.due,
                                     [](auto due, const Pending& q) { return due < q.due; });
    pending_.insert(at, std::move(p));
  }
  timer_wake_.notify_all();
}

void AnswerBook::timer_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (pending_.empty()) {
      timer_wake_.wait(lock);
      continue;
    }
    // A copy: keep_later may grow the list, and move the front, while this waits.
    const auto due = pending_.front().due;
    // Proceeds on time-out, or when the front entry is due after an early wake-up. The front still
    // exists after the wait, as only this thread removes entries.
    if (timer_wake_.wait_until(lock, due) != std::cv_status::timeout &&
        std::chrono::steady_clock::now() < pending_.front().due)
      continue;  // woken early: the list may have changed
    Pending p = std::move(pending_.front());
    pending_.erase(pending_.begin());
    answers_[p.serial].push_back(std::move(p.answer));
    kept_.notify_all();
    // The signal goes out without the book's lock, so a fetch may run meanwhile.
    lock.unlock();
    if (p.on_kept) p.on_kept();
    lock.lock();
  }
}

std::string AnswerBook::take(int64_t serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = answers_.find(serial);
  if (it == answers_.end()) return {};
  std::string answer = std::move(it->second.front());
  it->second.pop_front();
  // A serial stays in the map only while it has an answer; front() above and the count in await
  // rely on this.
  if (it->second.empty()) answers_.erase(it);
  return answer;
}

// Leaves the answer in the book, so another reader may take it before this caller does.
bool AnswerBook::await(int64_t serial, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return kept_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return answers_.count(serial) > 0; });
}

}  // namespace zph::server
