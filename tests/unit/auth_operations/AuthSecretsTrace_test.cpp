// The placeholder and initial-password values and typed secrets never reach the trace file,
// with tracing switched on.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "AuthOperationsTestSupport.h"
#include "platform/fake_clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace authops_test {
namespace {

std::string utf16le(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

class SecretsTraceTest : public OperationsFixture {
 protected:
  void SetUp() override {
    OperationsFixture::SetUp();
    // A fresh clock, so no earlier reading of the trace switch is still cached.
    zph::platform::set_clock(std::make_shared<zph::platform::FakeClock>(++starts * 100000000));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, u"S-1-5-18\\Software\\Varnok\\Brenmoor Guard\\Logging", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD on = 1;
    ASSERT_EQ(RegSetValueExW(key, u"EnableUserModeTrace", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&on), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void TearDown() override {
    OperationsFixture::TearDown();
    zph::platform::set_clock(nullptr);
  }
  std::string traceFile() {
    WCHAR folder[512];
    const DWORD length = GetTempPathW(512, folder);
    std::ifstream in(zph::platform::map_path(std::u16string(folder, length) + u"TraceFile.ql"),
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static inline uint64_t starts = 0;
};

TEST_F(SecretsTraceTest, TheInitialStateValuesAndTypedPasswordsAreNotTraced) {
  auto bob = passwordUser(u"EXAMPLE\\bob", u"id-bob");
  bob->passwordState = 1;
  world->local = {bob};
  ASSERT_EQ(loaded().loadUserData(1, UserHint(Hint_Name, u"EXAMPLE\\bob"), false, nullptr), 0);
  writePlaceholderSetting(u"7310925");
  writeInitialPasswordSetting(u"48213");
  password->correct = u"Typed-9f3a";
  writeScript("dialog Authenticate\ndone 0\nint Credential 1\ntext Password Typed-9f3a\nend\n");
  ops();
  controller->current = makeAuthEvent(LOGON, REASON_PLAIN);
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_SUCCESS);
  EXPECT_EQ(password->attempts,
            (std::vector<std::u16string>{u"silent:7310925", u"loud:48213", u"loud:Typed-9f3a"}));
  const std::string trace = traceFile();
  ASSERT_NE(trace.find(utf16le(u"authenticateUser returning 1")), std::string::npos);
  EXPECT_EQ(trace.find(utf16le(u"7310925")), std::string::npos);
  EXPECT_EQ(trace.find(utf16le(u"48213")), std::string::npos);
  EXPECT_EQ(trace.find(utf16le(u"Typed-9f3a")), std::string::npos);
}

}  // namespace
}  // namespace authops_test
