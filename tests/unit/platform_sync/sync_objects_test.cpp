// Events, mutexes and timers on their own: reset modes, ownership, names and sessions.
#include <thread>

#include "platform/fake_clock.h"
#include "platform/handles.h"
#include "platform/sddl.h"
#include "platform/settings.h"
#include "platform/synch.h"
#include "sync_test_support.h"

namespace {

using sync_test::RootedTest;

class SyncObjects : public RootedTest {};

struct ResetCase {
  const char16_t* name;
  BOOL manual;
  DWORD second_wait;
};

TEST_F(SyncObjects, AutoResetEventWakesOnceManualStaysSet) {
  const ResetCase cases[] = {{nullptr, FALSE, WAIT_TIMEOUT},
                             {nullptr, TRUE, WAIT_OBJECT_0},
                             {u"Global\\reset-auto", FALSE, WAIT_TIMEOUT},
                             {u"Global\\reset-manual", TRUE, WAIT_OBJECT_0}};
  for (const ResetCase& c : cases) {
    HANDLE event = CreateEventW(nullptr, c.manual, FALSE, c.name);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.second_wait) << "manual " << c.manual;
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
  }
}

TEST_F(SyncObjects, InitiallySetEvent) {
  HANDLE event = CreateEventExW(nullptr, nullptr, CREATE_EVENT_INITIAL_SET, SYNCHRONIZE);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST_F(SyncObjects, MutexIsRecursiveAndRefusesOtherThreads) {
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"Global\\recursive"}) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // second level
    BOOL other_release = TRUE;
    DWORD other_error = 0, other_wait = 0;
    std::thread other([&] {
      other_wait = WaitForSingleObject(mutex, 0);
      other_release = ReleaseMutex(mutex);
      other_error = GetLastError();
    });
    other.join();
    EXPECT_EQ(other_wait, WAIT_TIMEOUT);
    EXPECT_FALSE(other_release);
    EXPECT_EQ(other_error, static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));  // no levels left
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    std::thread taker([&] {
      other_wait = WaitForSingleObject(mutex, 0);
      other_release = ReleaseMutex(mutex);
    });
    taker.join();
    EXPECT_EQ(other_wait, WAIT_OBJECT_0);
    EXPECT_TRUE(other_release);
    CloseHandle(mutex);
  }
}

TEST_F(SyncObjects, MutexOfEndedThreadIsAbandonedOnce) {
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"Global\\left"}) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread owner([&] { ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); });
    owner.join();
    HANDLE both[] = {event, mutex};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // plain again
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
    CloseHandle(event);
  }
}

TEST_F(SyncObjects, SecondCreateOpensTheSameObject) {
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"Global\\same");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE second = CreateEventW(nullptr, FALSE, TRUE, u"Global\\same");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);  // opened as it is, not set
  SetEvent(second);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);  // still manual reset
  HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\same");
  EXPECT_NE(opened, nullptr);

  // Another kind under the name, and a name nobody made.
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Global\\same"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\nobody"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // The object ends with its last handle.
  CloseHandle(first);
  CloseHandle(second);
  CloseHandle(opened);
  HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, u"Global\\same");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  CloseHandle(fresh);
}

TEST_F(SyncObjects, LocalNamesBelongToOneSessionGlobalNamesToAll) {
  zph::platform::set_setting("session_id", "7");
  HANDLE local7 = CreateEventW(nullptr, TRUE, FALSE, u"Local\\place");
  HANDLE bare7 = CreateEventW(nullptr, TRUE, FALSE, u"place");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));  // bare is Local
  HANDLE global7 = CreateEventW(nullptr, TRUE, FALSE, u"Global\\place");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

  zph::platform::set_setting("session_id", "8");
  HANDLE local8 = CreateEventW(nullptr, TRUE, FALSE, u"Local\\place");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE global8 = CreateEventW(nullptr, TRUE, FALSE, u"Global\\place");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  SetEvent(local8);
  EXPECT_EQ(WaitForSingleObject(local7, 0), WAIT_TIMEOUT);
  SetEvent(global8);
  EXPECT_EQ(WaitForSingleObject(global7, 0), WAIT_OBJECT_0);
  for (HANDLE h : {local7, bare7, global7, local8, global8}) CloseHandle(h);
  zph::platform::clear_setting("session_id");
}

TEST_F(SyncObjects, SecurityDescriptorIsRecordedWithTheName) {
  const char16_t* sddl = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100003;;;AU)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, TRUE};
  HANDLE mutex = CreateMutexExW(&attributes, u"Global\\secured", 0, SYNCHRONIZE);
  LocalFree(descriptor);
  EXPECT_EQ(zph::platform::recorded_security(mutex), std::u16string(sddl));
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;GA", SDDL_REVISION_1,
                                                                    &descriptor, nullptr));
  CloseHandle(mutex);
}

TEST_F(SyncObjects, BadHandlesFail) {
  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7ff0));
  EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(bogus));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_FALSE(SetEvent(mutex));  // not an event
  EXPECT_EQ(WaitForMultipleObjects(0, &mutex, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  HANDLE twice[] = {mutex, mutex};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  CloseHandle(mutex);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_FAILED);  // closed
}

}  // namespace
