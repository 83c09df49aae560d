// The end of one running dialog forced by CloseRunningDialogs. Waitable through a condition
// (scripted dialogs) or a pipe that becomes readable (the terminal polls it with the tty).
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

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  bool m_closed = false;
  int m_pipe[2] = {-1, -1};
};

}  // namespace vyr::zph::ui
