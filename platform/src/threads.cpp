// Threads with waitable handles, sleeping, ticks and ids.
#include "platform/threads.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "local_object.h"
#include "platform/clock.h"
#include "platform/synch.h"

namespace zph::platform {
namespace {

std::atomic<int> g_failing_creations{0};
std::atomic<int> g_succeeding_creations{0};
std::atomic<DWORD> g_reported_pid{0};
std::atomic<DWORD> g_reported_tid{0};

struct ThreadStart {
  std::shared_ptr<sync::LocalObject> thread;
  LPTHREAD_START_ROUTINE windows_start = nullptr;
  unsigned (*crt_start)(void*) = nullptr;
  void* parameter = nullptr;
  std::promise<int32_t> started;
};

void signal_ended(sync::LocalObject& thread, DWORD code) {
  sync::Domain& domain = thread.domain();
  domain.lock();
  thread.state().exit_code = code;
  thread.state().signalled = 1;
  domain.unlock();
  domain.wake();
}

// Joins threads whose routine has returned, and only then signals their handles. A
// thread's thread-local clean-up (thread_local destructors, key destructors such as the
// crypto library's per-thread error state) runs after its routine: a waiter that saw the
// handle signalled earlier could unload the code or free the state that clean-up uses, or
// end the process with the thread still running. Each joiner joins one thread at a time;
// a thread that ends while every joiner is busy gets a new one, so a long clean-up never
// holds back another thread's handle. Joiners wait for work once done and never end.
class Reaper {
 public:
  struct Ended {
    pthread_t id;
    std::shared_ptr<sync::LocalObject> thread;
    DWORD code;
  };

  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: threads may end during exit
    return *reaper;
  }

  // On the ending thread; false when no joiner can take it.
  bool take(Ended ended) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_idle > 0) {
      --m_idle;
      m_ended.push_back(std::move(ended));
      m_work.notify_one();
      return true;
    }
    auto first = std::make_unique<Ended>(std::move(ended));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t joiner;
    const bool started = pthread_create(&joiner, &attr, &Reaper::join_from, first.get()) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return false;
    first.release();  // the joiner owns it
    return true;
  }

 private:
  static void join(Ended& ended) {
    pthread_join(ended.id, nullptr);
    signal_ended(*ended.thread, ended.code);
    ended.thread.reset();
  }

  static void* join_from(void* first) {
    join(*std::unique_ptr<Ended>(static_cast<Ended*>(first)));
    Reaper& reaper = instance();
    for (;;) {
      Ended next;
      {
        std::unique_lock<std::mutex> guard(reaper.m_lock);
        ++reaper.m_idle;
        reaper.m_work.wait(guard, [&] { return !reaper.m_ended.empty(); });
        next = std::move(reaper.m_ended.front());
        reaper.m_ended.pop_front();
      }
      join(next);
    }
    return nullptr;
  }

  std::mutex m_lock;
  std::condition_variable m_work;
  std::deque<Ended> m_ended;
  // Joiners waiting for work and not yet handed any.
  int m_idle = 0;
};

void* run_thread(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  start->started.set_value(sync::current_tid());
  const DWORD code = start->windows_start ? start->windows_start(start->parameter)
                                          : start->crt_start(start->parameter);
  // Mutexes left behind are abandoned before anyone can see the thread as ended.
  sync::abandon_current_thread();
  std::shared_ptr<sync::LocalObject> thread = std::move(start->thread);
  start.reset();
  if (!Reaper::instance().take(Reaper::Ended{pthread_self(), thread, code})) {
    // No thread to join this one: signal now, as the best left.
    pthread_detach(pthread_self());
    signal_ended(*thread, code);
  }
  return nullptr;
}

HANDLE start_thread(SIZE_T stack_size, LPTHREAD_START_ROUTINE windows_start,
                    unsigned (*crt_start)(void*), void* parameter, DWORD flags, DWORD* tid) {
  if (windows_start == nullptr && crt_start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (flags & CREATE_SUSPENDED) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  int succeeding = g_succeeding_creations.load();
  while (succeeding > 0 &&
         !g_succeeding_creations.compare_exchange_weak(succeeding, succeeding - 1)) {
  }
  int failing = succeeding > 0 ? 0 : g_failing_creations.load();
  while (failing > 0 && !g_failing_creations.compare_exchange_weak(failing, failing - 1)) {
  }
  if (failing > 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto thread = std::make_shared<sync::LocalObject>(sync::kThread);
  thread->state().manual_reset = 1;
  thread->state().exit_code = STILL_ACTIVE;
  auto start = std::make_unique<ThreadStart>();
  start->thread = thread;
  start->windows_start = windows_start;
  start->crt_start = crt_start;
  start->parameter = parameter;
  std::future<int32_t> started = start->started.get_future();

  // Joinable: the reaper joins it before its handle signals.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0)
    pthread_attr_setstacksize(&attr, std::max<SIZE_T>(stack_size, PTHREAD_STACK_MIN));
  pthread_t id;
  int rc = pthread_create(&id, &attr, run_thread, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  start.release();  // the thread owns it now
  const int32_t new_tid = started.get();
  if (tid != nullptr) *tid = static_cast<DWORD>(new_tid);
  return handle_insert(thread);
}

}  // namespace

void fail_next_thread_creations(int count, int succeeding) {
  g_succeeding_creations.store(succeeding);
  g_failing_creations.store(count);
}

void set_reported_ids(DWORD processId, DWORD threadId) {
  const bool fixed = processId != 0 && threadId != 0;
  g_reported_pid.store(fixed ? processId : 0);
  g_reported_tid.store(fixed ? threadId : 0);
}

}  // namespace zph::platform

extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize,
                               LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                               LPDWORD threadId) {
  return zph::platform::start_thread(stackSize, start, nullptr, parameter, flags, threadId);
}

extern "C" uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned (*start)(void*),
                                    void* argument, unsigned flags, unsigned* threadId) {
  DWORD tid = 0;
  HANDLE handle = zph::platform::start_thread(stackSize, nullptr, start, argument, flags, &tid);
  if (handle != nullptr && threadId != nullptr) *threadId = tid;
  return reinterpret_cast<uintptr_t>(handle);
}

extern "C" BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto object = zph::platform::handle_lookup_as<zph::platform::sync::Waitable>(thread);
  if (!object || object->state().kind != zph::platform::sync::kThread || exitCode == nullptr) {
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  zph::platform::sync::Domain& domain = object->domain();
  domain.lock();
  *exitCode = object->state().exit_code;
  domain.unlock();
  return TRUE;
}

extern "C" void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  zph::platform::sync::wait_for({}, false, milliseconds);
}

extern "C" DWORD GetTickCount(void) {
  return static_cast<DWORD>(zph::platform::clock().monotonic_ms());
}

extern "C" ULONGLONG GetTickCount64(void) { return zph::platform::clock().monotonic_ms(); }

extern "C" DWORD GetCurrentProcessId(void) {
  const DWORD fixed = zph::platform::g_reported_pid.load();
  return fixed != 0 ? fixed : static_cast<DWORD>(zph::platform::sync::current_pid());
}

extern "C" DWORD GetCurrentThreadId(void) {
  const DWORD fixed = zph::platform::g_reported_tid.load();
  return fixed != 0 ? fixed : static_cast<DWORD>(zph::platform::sync::current_tid());
}
