#include "base/CallbackTimer.h"

#include <atomic>

#include "framework/QL_event.h"
#include "framework/QL_mutex.h"
#include "framework/QL_mutex_lock.h"
#include "framework/QL_thread.h"
#include "framework/QL_timer.h"
#include "framework/QL_trace.h"
#include "platform/synch.h"
#include "platform/threads.h"

namespace vyr::zph::base {

namespace {
// What the thread waits between questions when there is no client to ask.
constexpr uint32_t kNoClientWaitMs = 600000000;
}  // namespace

// Everything the thread reads, copied from the owner at start, so the thread never touches
// the CallbackTimer itself.
struct CallbackTimer::Worker {
  std::unique_ptr<QL_timer> timer;  // the thread destroys it at its end
  QL_thread thread;
  QL_event started{nullptr, false, true};
  int duration = 0;
  CallbackTimer* owner = nullptr;  // handed to the client, never read
  CallbackClient* client = nullptr;
  void* context = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::atomic<DWORD> thread_id{0};
  // Held by the thread around each call into the client and each timer set, and by
  // stopAndWait, so that a stop is seen before the next call or wait.
  QL_mutex client_lock{nullptr, false, false};
};

namespace {

DWORD WINAPI timer_loop(LPVOID parameter) {
  std::shared_ptr<CallbackTimer::Worker> worker;
  {
    std::unique_ptr<std::shared_ptr<CallbackTimer::Worker>> handed(
        static_cast<std::shared_ptr<CallbackTimer::Worker>*>(parameter));
    worker = std::move(*handed);
  }
  QL_trace(u"vyr::zph::base::CallbackTimer::timerLoop", 0);
  worker->thread_id.store(GetCurrentThreadId());
  worker->running.store(true);
  worker->started.set();

  uint32_t left = static_cast<uint32_t>(worker->duration);
  for (;;) {
    uint32_t wait = 0;
    {
      QL_mutex_lock guard(&worker->client_lock);
      if (!worker->stop.load()) {
        wait = worker->client != nullptr
                   ? worker->client->timeRemaining(worker->context, worker->owner)
                   : kNoClientWaitMs;
        if (worker->duration != 0 && left < wait) wait = left;
        // Armed under the lock: a stopAndWait after this point fires it at once.
        if (wait != 0 && !worker->timer->set(wait, false)) {
          QL_trace_last_error(u"vyr::zph::base::CallbackTimer::timerLoop");
          worker->stop.store(true);
          wait = 0;
        }
      }
    }
    if (wait != 0) {
      if (!worker->timer->wait()) {
        QL_trace_last_error(u"vyr::zph::base::CallbackTimer::timerLoop");
        worker->stop.store(true);
      }
      left -= wait;
      continue;
    }
    QL_mutex_lock guard(&worker->client_lock);
    worker->timer.reset();
    if (!worker->stop.load()) {
      if (worker->client != nullptr) worker->client->callback(worker->context, worker->owner);
      worker->running.store(false);
    }
    break;
  }
  return 0;
}

}  // namespace

CallbackTimer::CallbackTimer(CallbackClient* client, int durationMs, void* context) {
  QL_trace(u"vyr::zph::base::CallbackTimer::CallbackTimer", 0);
  auto worker = std::make_shared<Worker>();
  worker->timer = std::make_unique<QL_timer>(nullptr, false, false);
  worker->duration = durationMs;
  worker->owner = this;
  worker->client = client;
  worker->context = context;
  if (worker->timer->handle() == nullptr || worker->started.handle() == nullptr ||
      worker->client_lock.handle() == nullptr) {
    QL_trace_last_error(u"vyr::zph::base::CallbackTimer::CallbackTimer");
    return;
  }
  auto handed = std::make_unique<std::shared_ptr<Worker>>(worker);
  HANDLE thread = CreateThread(nullptr, 0, timer_loop, handed.get(), 0, nullptr);
  if (thread == nullptr) {
    // Nothing will ever report running: give up instead of waiting for it.
    QL_trace_last_error(u"vyr::zph::base::CallbackTimer::CallbackTimer");
    return;
  }
  handed.release();  // the thread owns it now
  worker->thread.store(thread);
  m_worker = worker;
  // Returns when the thread runs, or has already ended.
  HANDLE handles[] = {worker->started.handle(), thread};
  WaitForMultipleObjects(2, handles, FALSE, INFINITE);
}

CallbackTimer::~CallbackTimer() {
  QL_trace(u"vyr::zph::base::CallbackTimer::~CallbackTimer", 0);
  // The thread must not call back with a pointer to a deleted timer.
  stop();
}

void CallbackTimer::stop() {
  QL_trace(u"vyr::zph::base::CallbackTimer::stop", 0);
  if (m_worker && m_worker->running.load()) m_worker->stop.store(true);
}

void CallbackTimer::stopAndWait() {
  QL_trace(u"vyr::zph::base::CallbackTimer::stopAndWait", 0);
  if (!m_worker) return;
  if (m_worker->thread_id.load() == GetCurrentThreadId()) {
    stop();
    return;
  }
  {
    QL_mutex_lock guard(&m_worker->client_lock);
    m_worker->stop.store(true);
    if (m_worker->timer) m_worker->timer->set(0, false);
  }
  WaitForSingleObject(m_worker->thread.handle(), INFINITE);
}

HANDLE CallbackTimer::threadHandle() const {
  return m_worker ? m_worker->thread.handle() : nullptr;
}

}  // namespace vyr::zph::base
