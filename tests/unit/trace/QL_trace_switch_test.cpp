// The switch over the loaded profiles and its 3-second cache on the replaceable clock.
#include "framework/QL_trace_switch.h"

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

}  // namespace
