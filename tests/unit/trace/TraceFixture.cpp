#include "TraceFixture.h"

#include "unit/trace/TraceFileAccess.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/threads.h"

void TraceFixture::SetUp() {
  FreshRoot::SetUp();
  // Every test's clock starts far from the last, so no switch reading of an earlier test in
  // this process is still fresh.
  static uint64_t next_start = 0;
  next_start += 100000000;
  restart_clock(next_start);
  zph::platform::set_reported_ids(kPid, kTid);
}

void TraceFixture::TearDown() {
  zph::platform::set_reported_ids(0, 0);
  zph::platform::set_clock(nullptr);
  FreshRoot::TearDown();
}

void TraceFixture::restart_clock(uint64_t tick) {
  clock_ = std::make_shared<zph::platform::FakeClock>(tick, kUnixStart);
  zph::platform::set_clock(clock_);
}

void TraceFixture::set_switch_value(const std::u16string& sid, DWORD type,
                                    const std::vector<BYTE>& data) {
  const std::u16string path = sid + u"\\Software\\Varnok\\Brenmoor Guard\\Logging";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, u"EnableUserModeTrace", 0, type, data.data(),
                           static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void TraceFixture::set_switch(const std::u16string& sid, DWORD value) {
  set_switch_value(sid, REG_DWORD,
                   {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                    static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)});
}

void TraceFixture::enable_tracing() { set_switch(u"S-1-5-18", 1); }

std::string TraceFixture::trace_file_linux_path() const {
  std::string path = zph::test::traceFileLinuxPath();
  EXPECT_FALSE(path.empty());
  return path;
}

bool TraceFixture::trace_file_exists() const {
  struct stat st {};
  return lstat(trace_file_linux_path().c_str(), &st) == 0;
}

std::string TraceFixture::trace_file() const { return zph::test::readTraceFile(); }

std::string TraceFixture::bytes(const std::u16string& text) { return zph::test::utf16leBytes(text); }

std::vector<std::string> TraceFixture::renditions(const std::vector<uint8_t>& bytes) {
  std::string upper, lower, spaced, text;
  static const char* hu = "0123456789ABCDEF";
  static const char* hl = "0123456789abcdef";
  for (uint8_t b : bytes) {
    upper += {hu[b >> 4], hu[b & 15]};
    lower += {hl[b >> 4], hl[b & 15]};
    spaced += {hu[b >> 4], hu[b & 15], ' '};
    text += static_cast<char>(b);
  }
  std::vector<std::string> out;
  for (const std::string& s : {upper, lower, spaced, text})
    out.push_back(zph::test::utf16leBytes(std::u16string(s.begin(), s.end())));
  return out;
}

std::u16string TraceFixture::prefix(const char16_t* time) {
  return std::u16string(time) + u" [1234] ";
}

std::string TraceFixture::file_of(const std::vector<std::u16string>& lines) {
  std::string out("\xFF\xFE");
  for (const std::u16string& line : lines) out += bytes(prefix() + line);
  return out;
}
