// The switch over the loaded profiles and its 3-second cache on the replaceable clock.
#include "framework/QL_trace_switch.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "TraceFixture.h"
#include "framework/QL_trace.h"
#include "platform/registry.h"

namespace {

using TraceSwitch = TraceFixture;

const std::u16string kProfiles[] = {u"S-1-5-18", u"S-1-5-21-9-9-9-1001", u"S-1-5-21-9-9-9-1002"};

TEST_F(TraceSwitch, OnlyAFourByteDwordOfOneInAnyProfileSwitchesOn) {
  struct Case {
    const char* what;
    DWORD type;
    std::vector<BYTE> data;
    bool on;
  };
  const Case cases[] = {
      {"DWORD 1", REG_DWORD, {1, 0, 0, 0}, true},
      {"DWORD 2", REG_DWORD, {2, 0, 0, 0}, false},
      {"DWORD 0", REG_DWORD, {0, 0, 0, 0}, false},
      {"string \"1\"", REG_SZ, {'1', 0, 0, 0}, false},
      {"8-byte DWORD", REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false},
      {"QWORD 1", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false},
      {"binary 1", REG_BINARY, {1, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    for (const std::u16string& holder : kProfiles) {
      for (const std::u16string& sid : kProfiles) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, (sid + u"\\Software").c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegDeleteTreeW(key, u"Varnok");
        RegCloseKey(key);
      }
      // The other profiles say no in every way they can: no key, and a DWORD 0.
      set_switch(kProfiles[(&holder - kProfiles + 1) % 3], 0);
      set_switch_value(holder, c.type, c.data);
      EXPECT_EQ(QL_trace_switch::read(), c.on) << c.what;
    }
  }
}

TEST_F(TraceSwitch, NoProfilesMeansOff) { EXPECT_FALSE(QL_trace_switch::read()); }

TEST_F(TraceSwitch, ChangeIsSeenOnlyAfterThreeSeconds) {
  QL_trace_write(u"a\n");  // reads the switch: off
  set_switch(u"S-1-5-21-9-9-9-1001", 1);
  clock_->advance(2999);
  QL_trace_write(u"b\n");
  EXPECT_FALSE(trace_file_exists());
  clock_->advance(1);
  QL_trace_write(u"c\n");
  set_switch(u"S-1-5-21-9-9-9-1001", 0);
  clock_->advance(2999);
  QL_trace_write(u"d\n");
  clock_->advance(1);
  QL_trace_write(u"e\n");
  EXPECT_EQ(trace_file(), file_of({}) + bytes(prefix(u"22:13:23") + u"c\n") +
                              bytes(prefix(u"22:13:25") + u"d\n"));
}

TEST_F(TraceSwitch, CacheLifeIsCountedAcrossTheTickWrap) {
  // The reading happens 1000 ms before the 32-bit tick count wraps to 0.
  restart_clock((uint64_t{1} << 32) - 1000);
  QL_trace_write(u"a\n");  // off
  set_switch(u"S-1-5-18", 1);
  clock_->advance(2999);  // the tick count is now 1999
  QL_trace_write(u"b\n");
  EXPECT_FALSE(trace_file_exists());
  clock_->advance(1);
  QL_trace_write(u"c\n");
  EXPECT_EQ(trace_file(), file_of({}) + bytes(prefix(u"22:13:23") + u"c\n"));
}

// A wide text no one may read: formatting it faults, so a builder that formats a line while
// tracing is off is seen.
class UnreadableText {
 public:
  UnreadableText()
      : m_size(static_cast<size_t>(sysconf(_SC_PAGESIZE))),
        m_page(mmap(nullptr, m_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~UnreadableText() {
    if (m_page != MAP_FAILED) munmap(m_page, m_size);
  }
  UnreadableText(const UnreadableText&) = delete;
  UnreadableText& operator=(const UnreadableText&) = delete;
  const WCHAR* get() const { return m_page == MAP_FAILED ? nullptr : static_cast<WCHAR*>(m_page); }

 private:
  size_t m_size;
  void* m_page;
};

// Every builder that takes the caller's arguments, with plain and qualified names.
void trace_each_builder(const WCHAR* argument) {
  QL_trace(u"n::f", 0, u"%s", argument);
  QL_trace(u"DllCanUnloadNow", 0, u"%s", argument);
  QL_trace_message(u"n::f", u"%s\n", argument);
  QL_trace_message(u"DllGetClassObject", u"%s\n", argument);
}

TEST_F(TraceSwitch, NothingIsFormattedWhileTracingIsOff) {
  const UnreadableText text;
  ASSERT_NE(text.get(), nullptr);
  // Twice: the first round reads the switch, the second finds "off" cached.
  EXPECT_EXIT(
      {
        trace_each_builder(text.get());
        trace_each_builder(text.get());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // With tracing on the same argument is read, so the check above can see a formatting.
  enable_tracing();
  EXPECT_DEATH(trace_each_builder(text.get()), "");
}

TEST_F(TraceSwitch, BuildersStartTracingWithinTheRereadInterval) {
  QL_trace(u"n::a", 0);  // reads the switch: off
  enable_tracing();
  clock_->advance(2999);
  QL_trace(u"n::b", 0);
  QL_trace_message(u"n::b", u"%d\n", 1);
  EXPECT_FALSE(trace_file_exists());
  clock_->advance(1);
  QL_trace(u"n::c", 0);
  QL_trace_message(u"n::d", u"%d\n", 2);
  EXPECT_EQ(trace_file(), file_of({}) + bytes(prefix(u"22:13:23") + u"P:1234,T:5678 n::c[0]\n") +
                              bytes(prefix(u"22:13:23") + u"P:1234,T:5678 n::d: 2\n"));
}

}  // namespace
