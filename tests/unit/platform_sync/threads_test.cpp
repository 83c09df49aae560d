// Thread handles: waitable at the thread's end, exit codes, ids, creation failure.
#include "platform/threads.h"

#include <unistd.h>

#include <atomic>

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
