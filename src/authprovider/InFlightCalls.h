// Counts calls that are on their way into an object, so its owner can wait for them to end
// before the object goes. After close, enter refuses new calls.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vyr::zph::authprovider {

class InFlightCalls {
 public:
  // False once closed: the caller must not go on.
  bool enter();
  void leave();
  // Refuses new calls and returns when none is in flight.
  void closeAndWait();

 private:
  std::mutex m_lock;
  std::condition_variable m_idle;
  int m_count = 0;
  bool m_closed = false;
};

// Enters on construction, leaves on destruction when entered.
class InFlightCall {
 public:
  explicit InFlightCall(InFlightCalls& calls) : m_calls(calls), m_entered(calls.enter()) {}
  ~InFlightCall() {
    if (m_entered) m_calls.leave();
  }
  InFlightCall(const InFlightCall&) = delete;
  InFlightCall& operator=(const InFlightCall&) = delete;
  bool entered() const { return m_entered; }

 private:
  InFlightCalls& m_calls;
  bool m_entered;
};

}  // namespace vyr::zph::authprovider
