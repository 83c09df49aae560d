// Thread handles: waitable at the thread's end, exit codes, ids, creation failure.
#include "platform/threads.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/handles.h"
#include "platform/synch.h"
#include "sync_test_support.h"

namespace {

class Threads : public sync_test::RootedTest {};

std::atomic<DWORD> g_seen_tid{0};

DWORD WINAPI windows_body(LPVOID parameter) {
  g_seen_tid = GetCurrentThreadId();
  return WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE) == WAIT_OBJECT_0 ? 7 : 8;
}

unsigned crt_body(void* parameter) { return *static_cast<unsigned*>(parameter) + 1; }

TEST_F(Threads, HandleSignalsAtTheEndWithTheExitCode) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD tid = 0;
  HANDLE thread = CreateThread(nullptr, 0, windows_body, go, 0, &tid);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(tid, GetCurrentThreadId());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_EQ(g_seen_tid.load(), tid);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(thread);
  CloseHandle(go);
}

// Holds a thread inside its thread-local clean-up until the test lets it go on.
struct CleanupGate {
  std::mutex lock;
  std::condition_variable changed;
  bool cleaning = false;
  bool released = false;
  bool cleaned = false;

  void hold() {
    std::unique_lock<std::mutex> guard(lock);
    cleaning = true;
    changed.notify_all();
    changed.wait(guard, [this] { return released; });
    cleaned = true;
    changed.notify_all();
  }
  void await_cleaning() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return cleaning; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }
  bool was_cleaned() {
    std::lock_guard<std::mutex> guard(lock);
    return cleaned;
  }
  // After this the thread no longer touches the gate.
  void await_cleaned() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return cleaned; });
  }
};

struct LocalWithDestructor {
  CleanupGate* gate = nullptr;
  ~LocalWithDestructor() {
    if (gate != nullptr) gate->hold();
  }
};

DWORD WINAPI thread_local_body(LPVOID gate) {
  thread_local LocalWithDestructor local;
  local.gate = static_cast<CleanupGate*>(gate);
  return 0;
}

// A key destructor, as libraries such as OpenSSL free their per-thread state with.
pthread_key_t cleanup_key() {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    pthread_key_create(&made, [](void* gate) { static_cast<CleanupGate*>(gate)->hold(); });
    return made;
  }();
  return key;
}

DWORD WINAPI thread_key_body(LPVOID gate) {
  pthread_setspecific(cleanup_key(), gate);
  return 0;
}

// Whoever waits for a thread's handle may unload the code and free the state the thread's
// clean-up uses, so the handle signals only once that clean-up is over.
TEST_F(Threads, HandleSignalsOnlyAfterTheThreadsLocalCleanup) {
  const struct {
    const char* name;
    LPTHREAD_START_ROUTINE body;
  } cases[] = {{"thread_local destructor", thread_local_body},
               {"thread-specific key destructor", thread_key_body}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanupGate gate;
    HANDLE thread = CreateThread(nullptr, 0, c.body, &gate, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    gate.await_cleaning();
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    gate.release();
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(gate.was_cleaned());
    gate.await_cleaned();
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(thread);
  }
}

TEST_F(Threads, AThreadHeldInItsCleanupHoldsBackNoOtherThreadsHandle) {
  CleanupGate gate;
  HANDLE held = CreateThread(nullptr, 0, thread_local_body, &gate, 0, nullptr);
  ASSERT_NE(held, nullptr);
  gate.await_cleaning();
  unsigned input = 1;
  HANDLE other = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, crt_body, &input, 0, nullptr));
  ASSERT_NE(other, nullptr);
  // Bounded only so that a fault fails instead of hanging the run.
  EXPECT_EQ(WaitForSingleObject(other, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(held, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  gate.release();
  EXPECT_EQ(WaitForSingleObject(held, INFINITE), WAIT_OBJECT_0);
  gate.await_cleaned();
  CloseHandle(other);
  CloseHandle(held);
}

TEST_F(Threads, BeginThreadEx) {
  unsigned input = 41, tid = 0;
  uintptr_t thread = _beginthreadex(nullptr, 64 * 1024, crt_body, &input, 0, &tid);
  ASSERT_NE(thread, 0u);
  EXPECT_NE(tid, 0u);
  HANDLE handle = reinterpret_cast<HANDLE>(thread);
  EXPECT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(handle, &code);
  EXPECT_EQ(code, 42u);
  CloseHandle(handle);
}

TEST_F(Threads, CreationFailureIsReported) {
  zph::platform::fail_next_thread_creations(1);
  EXPECT_EQ(CreateThread(nullptr, 0, windows_body, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

}  // namespace
