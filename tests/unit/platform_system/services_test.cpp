#include <string>

#include "fresh_root.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/localmem.h"
#include "platform/module.h"
#include "platform/system_messages.h"
#include "platform/timeapi.h"
#include "platform/winuser.h"

namespace {

class Libraries : public FreshRoot {};

TEST_F(Libraries, AModulePathRoundTripsThroughItsWindowsForm) {
  HMODULE self = zph_module_from_address(reinterpret_cast<const void*>(&GetLastError));
  ASSERT_NE(self, nullptr);
  WCHAR path[4096];
  DWORD n = GetModuleFileNameW(self, path, 4096);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::u16string(path).substr(0, 3), u"Z:\\");
  HMODULE again = LoadLibraryW(path);
  ASSERT_NE(again, nullptr) << zph::platform::last_library_error();
  EXPECT_EQ(again, self);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(again, "GetLastError")), reinterpret_cast<void*>(&GetLastError));
  EXPECT_EQ(GetProcAddress(again, "NoSuchEntryPoint"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(again));
  // A short buffer gets the cut text and the error.
  WCHAR small[4];
  EXPECT_EQ(GetModuleFileNameW(self, small, 4), 4u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::u16string(small), u"Z:\\");
}

TEST_F(Libraries, FailuresSayWhy) {
  EXPECT_EQ(LoadLibraryW(u"C:\\Program Files\\Varnok\\vyrcc64.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\bin", nullptr));
  HANDLE h = CreateFileW(u"C:\\bin\\notalib.dll", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n;
  WriteFile(h, "text", 4, &n, nullptr);
  CloseHandle(h);
  EXPECT_EQ(LoadLibraryW(u"C:\\bin\\notalib.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
  EXPECT_FALSE(zph::platform::last_library_error().empty());
}

class FixedClock : public zph::platform::Clock {
 public:
  uint64_t monotonic_ms() override { return 0; }
  int64_t unix_time_ms() override { return 1700000000123; }  // 2023-11-14 22:13:20.123 UTC, a Tuesday
  int local_offset_minutes(int64_t) override { return 120; }
};

TEST(TimeOfDay, ReadsTheReplaceableClock) {
  zph::platform::set_clock(std::make_shared<FixedClock>());
  SYSTEMTIME utc{}, local{};
  GetSystemTime(&utc);
  GetLocalTime(&local);
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  zph::platform::set_clock(nullptr);
  EXPECT_EQ(utc.wYear, 2023);
  EXPECT_EQ(utc.wMonth, 11);
  EXPECT_EQ(utc.wDay, 14);
  EXPECT_EQ(utc.wDayOfWeek, 2);
  EXPECT_EQ(utc.wHour, 22);
  EXPECT_EQ(utc.wMinute, 13);
  EXPECT_EQ(utc.wSecond, 20);
  EXPECT_EQ(utc.wMilliseconds, 123);
  EXPECT_EQ(local.wDay, 15);
  EXPECT_EQ(local.wHour, 0);
  EXPECT_EQ(local.wDayOfWeek, 3);
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  EXPECT_EQ(static_cast<int64_t>(ticks / 10000) - 11644473600000, 1700000000123);
}

TEST(SystemMessages, TextsForErrorsAndWin32HresultsEndWithALineEnd) {
  struct Case {
    DWORD code;
    std::u16string text;
  } cases[] = {
      {2, u"The system cannot find the file specified.\r\n"},
      {3, u"The system cannot find the path specified.\r\n"},
      {5, u"Access is denied.\r\n"},
      {32, u"The process cannot access the file because it is being used by another process.\r\n"},
      {87, u"The parameter is incorrect.\r\n"},
      {122, u"The data area passed to a system call is too small.\r\n"},
      {183, u"Cannot create a file when that file already exists.\r\n"},
      {0x80070005u, u"Access is denied.\r\n"},
      {0x80004005u, u"Unspecified error\r\n"},
  };
  for (const Case& c : cases) {
    LPWSTR text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, c.code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr) << c.code;
    EXPECT_EQ(std::u16string(text), c.text);
    EXPECT_EQ(n, c.text.size());
    EXPECT_EQ(LocalFree(text), nullptr);
  }
  WCHAR buffer[8];
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, buffer, 8, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345, 0, buffer, 8, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
}

class WindowMessages : public FreshRoot {};

TEST_F(WindowMessages, BroadcastsReachTheObserversAndTheRecord) {
  zph::platform::clear_window_message_records();
  UINT id = RegisterWindowMessageW(u"{1E68BE4E-567E-44a3-94F1-81E5ECC28715}");
  EXPECT_GE(id, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageW(u"{1e68be4e-567e-44A3-94f1-81e5ecc28715}"), id);
  EXPECT_NE(RegisterWindowMessageW(u"other"), id);
  EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
  int seen = 0;
  int observer = zph::platform::add_broadcast_observer([&](const zph::platform::PostedMessage& m) {
    if (m.message == id) ++seen;
  });
  EXPECT_TRUE(PostMessageW(HWND_BROADCAST, id, 0, 0));
  zph::platform::remove_broadcast_observer(observer);
  EXPECT_TRUE(PostMessageW(HWND_BROADCAST, id, 0, 0));
  EXPECT_EQ(seen, 1);
  auto posted = zph::platform::posted_messages();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].name, u"{1E68BE4E-567E-44a3-94F1-81E5ECC28715}");
  EXPECT_EQ(posted[0].wParam, 0u);
  EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(0x1234), id, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowMessages, MessageBoxesAreRecordedAndAnsweredFromTheSetting) {
  zph::platform::clear_window_message_records();
  EXPECT_EQ(MessageBoxW(nullptr, u"Remove the card?", u"Guard", MB_YESNO | MB_DEFBUTTON2), IDNO);
  zph::platform::set_setting("message_box_answer", "6");
  EXPECT_EQ(MessageBoxW(nullptr, u"Again?", u"Guard", MB_YESNO), IDYES);
  auto boxes = zph::platform::shown_message_boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, u"Remove the card?");
  EXPECT_EQ(boxes[1].answer, IDYES);
}

}  // namespace
