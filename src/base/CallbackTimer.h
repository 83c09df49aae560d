// A one-shot timer thread: calls its client back when the duration has run out or when the
// client answers that no time remains, whichever comes first; between two questions it
// sleeps for the smaller of the two. A duration of 0 leaves the decision to the client.
//
// The record the thread works on is shared between the thread and this object, so that a
// stop and the deletion of the timer (even from inside the callback) never leave the thread
// reading freed memory.
#pragma once

#include <memory>

#include "base/CallbackClient.h"
#include "platform/win32.h"

namespace vyr::zph::base {

class CallbackTimer {
 public:
  // Starts the timer thread and returns once it runs. When the thread cannot be started the
  // timer does nothing (threadHandle() is null).
  CallbackTimer(CallbackClient* client, int durationMs, void* context);
  // Stops the timer (never waits for its thread).
  ~CallbackTimer();
  CallbackTimer(const CallbackTimer&) = delete;
  CallbackTimer& operator=(const CallbackTimer&) = delete;

  // Asks the thread to end without calling back. Never blocks and does not wake the thread:
  // it ends when its current wait ends. No effect once the callback has run.
  void stop();
  // Stops and wakes the thread, and returns once it has ended, so that the client is no
  // longer in or about to enter timeRemaining or callback. From the timer's own thread (in
  // the callback) it is a plain stop.
  void stopAndWait();
  // The timer thread's handle (null when none was started); owned by the timer.
  HANDLE threadHandle() const;

  struct Worker;

 private:
  // Client, duration and context live only in the worker record, which the thread reads.
  std::shared_ptr<Worker> m_worker;
};

}  // namespace vyr::zph::base
