// The placeholder and initial-password values and typed secrets never reach the trace file,
// with tracing switched on.
#include <gtest/gtest.h>


#include "AuthOperationsTestSupport.h"
#include "platform/fake_clock.h"
#include "unit/trace/TraceFileAccess.h"

namespace authops_test {
namespace {

class SecretsTraceTest : public OperationsFixture {
 protected:
  void SetUp() override {
    OperationsFixture::SetUp();
    // A fresh clock, so no earlier reading of the trace switch is still cached.
    zph::platform::set_clock(std::make_shared<zph::platform::FakeClock>(++starts * 100000000));
    ASSERT_TRUE(zph::test::enableSystemProfileTracing());
  }
  void TearDown() override {
    OperationsFixture::TearDown();
    zph::platform::set_clock(nullptr);
  }
  std::string traceFile() { return zph::test::readTraceFile(); }
  // Shared by the tests of this class and raised before use: the first clock starts at 100000000,
  // the next at 200000000, so no test begins at a time an earlier one began.
  static inline uint64_t starts = 0;
};

TEST_F(SecretsTraceTest, TheInitialStateValuesAndTypedPasswordsAreNotTraced) {
  auto bob = passwordUser(u"EXAMPLE\\bob", u"id-bob");
  // State 1 brings the stored values into play: the placeholder is tried silently, then the
  // initial password, and the dialog's text comes last. The correct password fits just that last
  // one, so all three secrets pass through the code.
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
  // Proves first that tracing was on and writes UTF-16LE text. Without it the three searches below
  // would also pass on an empty file.
  ASSERT_NE(trace.find(zph::test::utf16leBytes(u"authenticateUser returning 1")), std::string::npos);
  EXPECT_EQ(trace.find(zph::test::utf16leBytes(u"7310925")), std::string::npos);
  EXPECT_EQ(trace.find(zph::test::utf16leBytes(u"48213")), std::string::npos);
  EXPECT_EQ(trace.find(zph::test::utf16leBytes(u"Typed-9f3a")), std::string::npos);
}

}  // namespace
}  // namespace authops_test
