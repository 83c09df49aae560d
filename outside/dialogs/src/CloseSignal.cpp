#include "CloseSignal.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/handles.h"
#include "platform/synch.h"

namespace vyr::zph::ui {

CloseSignal::CloseSignal() {
  if (pipe2(m_pipe, O_CLOEXEC) != 0) m_pipe[0] = m_pipe[1] = -1;
  m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CloseSignal::~CloseSignal() {
  if (m_pipe[0] >= 0) ::close(m_pipe[0]);
  if (m_pipe[1] >= 0) ::close(m_pipe[1]);
  if (m_event != nullptr) CloseHandle(m_event);
}

void CloseSignal::close() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return;
    m_closed = true;
  }
  m_changed.notify_all();
  if (m_event != nullptr) SetEvent(m_event);
  if (m_pipe[1] >= 0) {
    const char byte = 1;
    // The pipe is only a wake-up for poll; a failed write leaves the flag, which is checked.
    if (write(m_pipe[1], &byte, 1) < 0) return;
  }
}

bool CloseSignal::closed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_closed;
}

void CloseSignal::waitClosed() const {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait(lock, [this] { return m_closed; });
}

bool CloseSignal::waitClosedFor(unsigned milliseconds) const {
  // Without the event a held dialog cannot wait on the platform clock: it is not held.
  if (m_event == nullptr) return closed();
  WaitForSingleObject(m_event, milliseconds);
  return closed();
}

}  // namespace vyr::zph::ui
