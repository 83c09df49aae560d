// The end of one running dialog forced by CloseRunningDialogs. Waitable through a condition
// (scripted dialogs), a pipe that becomes readable (the terminal polls it with the tty), or
// a timed wait on the platform clock (a dialog held by a lock-out).
#pragma once

#include <condition_variable>
#include <mutex>

namespace vyr::zph::ui {

class CloseSignal {
 public:
  CloseSignal();
  ~CloseSignal();
  CloseSignal(const CloseSignal&) = delete;
  CloseSignal& operator=(const CloseSignal&) = delete;

  void close();
  bool closed() const;
  void waitClosed() const;
  int pollFd() const { return m_pipe[0]; }
  // Waits up to milliseconds on the platform clock; true when closed.
  bool waitClosedFor(unsigned milliseconds) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  bool m_closed = false;
  int m_pipe[2] = {-1, -1};
  void* m_event = nullptr;  // a platform event, set on close
};

}  // namespace vyr::zph::ui
