// A fresh root, a fake clock whose tick count no earlier test has used, fixed reported ids
// and helpers for the trace switch and the trace file's bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fake_clock.h"
#include "platform/win32.h"
#include "unit/platform_system/fresh_root.h"

class TraceFixture : public FreshRoot {
 protected:
  static constexpr DWORD kPid = 1234;
  static constexpr DWORD kTid = 5678;
  // 2023-11-14 22:13:20 UTC; the fake clock's local time is UTC.
  static constexpr int64_t kUnixStart = 1700000000000;

  void SetUp() override;
  void TearDown() override;

  // Starts the clock again at the given tick (64-bit; GetTickCount answers its low 32 bits).
  void restart_clock(uint64_t tick);
  // Stores EnableUserModeTrace in a profile's hive.
  void set_switch_value(const std::u16string& sid, DWORD type, const std::vector<BYTE>& data);
  void set_switch(const std::u16string& sid, DWORD value);
  // Turns tracing on in the system profile (no reading of this test's clock is cached yet).
  void enable_tracing();

  std::string trace_file_linux_path() const;
  bool trace_file_exists() const;
  // The whole trace file ("" when there is none).
  std::string trace_file() const;
  // UTF-16LE bytes of a text.
  static std::string bytes(const std::u16string& text);
  // The line prefix at the fake clock's start ("22:13:20 [1234] ").
  static std::u16string prefix(const char16_t* time = u"22:13:20");
  // The BOM and then each line with the prefix.
  static std::string file_of(const std::vector<std::u16string>& lines);
  // The ways a byte string could show up in the file: hex in either case, hex with spaces,
  // and the bytes read as text, each as the file holds it (UTF-16LE).
  static std::vector<std::string> renditions(const std::vector<uint8_t>& bytes);

  std::shared_ptr<zph::platform::FakeClock> clock_;
};
