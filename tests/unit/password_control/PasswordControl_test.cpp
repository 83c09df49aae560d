// The password credential: checks, counting, lockout, invalidation, changes and their audit
// events, on a stored user with the real token and crypto module.
#include "authprovider/PasswordControl.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "PasswordFixture.h"
#include "authprovider/PasswordChangeHandler.h"
#include "base/ExceptionStack.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"
#include "unit/clients/FakeCryptoCounters.h"
#include "user/Password.h"

namespace password_test {
namespace {

using vyr::zph::authprovider::PasswordControl;
using vyr::zph::base::SecureBuffer;
namespace pb = com::varnok::zph::protocolBuffers;

const std::string kFields =
    "\tDirectoryId=" + std::string("{0000000A-0000-0000-0000-0000000000A1}") + "\tTokenType=1";

std::string event(int id, int severity, const std::string& changeType = "") {
  std::string line = "event=" + std::to_string(id) + " severity=" + std::to_string(severity);
  if (!changeType.empty()) line += "\tChangeType=" + changeType;
  return line + kFields;
}

class PasswordControlTest : public PasswordFixture {
 protected:
  bool opensWith(const std::string& data, const std::u16string& password) {
    vyr::zph::authprovider::UserDataControl probe;
    pb::PasswordData message;
    EXPECT_TRUE(message.ParseFromString(data));
    vyr::zph::authprovider::PasswordData record;
    record.fromProtobuf(message);
    SecureBuffer key;
    try {
      vyr::zph::authprovider::makePasswordToken()->unwrap(QL_string(password.c_str()),
                                                          record.getEnvelope(), key);
    } catch (const vyr::zph::base::ExceptionStack&) {
      return false;
    }
    return key.equals(ikey_);
  }
  RecordingUi ui_;
};

TEST_F(PasswordControlTest, TheRightPasswordCachesTheIkeyAndResetsTheCount) {
  writePolicies("<password_timeout>true</password_timeout>");
  storeUserWithPassword(1, 2);
  PasswordControl control(&ui_);
  EXPECT_TRUE(control.authenticateUser(&control_, QL_string(kPassword), false));
  EXPECT_TRUE(control.getIkeyData().equals(ikey_));
  EXPECT_EQ(storedPassword().FailedAttempts, 0);
  EXPECT_TRUE(ui_.calls.empty());
  EXPECT_EQ(auditEvents(), std::vector<std::string>{event(20512, 0)});
  EXPECT_FALSE(control.isAuthenticated());
  control.keysLoaded();
  EXPECT_TRUE(control.isAuthenticated());
  control.keysUnloaded();
  EXPECT_FALSE(control.isAuthenticated());
  EXPECT_TRUE(control.getIkeyData().isEmpty());
}

TEST_F(PasswordControlTest, SilentChecksChangeNothing) {
  writePolicies("<password_invalidate>true</password_invalidate>");
  storeUserWithPassword(1, 2);
  PasswordControl control(&ui_);
  EXPECT_TRUE(control.authenticateUser(&control_, QL_string(kPassword), true));
  EXPECT_FALSE(control.authenticateUser(&control_, QL_string(u"wrong"), true));
  EXPECT_TRUE(control.getIkeyData().isEmpty());
  EXPECT_EQ(control_.getPasswordFailedAttempts(), 2);
  EXPECT_EQ(storedPassword().FailedAttempts, 2);
  EXPECT_TRUE(ui_.calls.empty());
  EXPECT_TRUE(auditEvents().empty());
}

TEST_F(PasswordControlTest, WrongPasswordsToTheLimitInvalidate) {
  writePolicies(
      "<password_invalidate>true</password_invalidate>"
      "<password_invalidate_attempts>3</password_invalidate_attempts>");
  storeUserWithPassword();
  PasswordControl control(&ui_);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(control.authenticateUser(&control_, QL_string(u"wrong"), false));
  EXPECT_EQ(ui_.calls, (std::vector<std::string>{"error 9429 2", "error 9429 1", "error 9402 0"}));
  EXPECT_EQ(auditEvents(),
            (std::vector<std::string>{event(20513, 1), event(20513, 1), event(20514, 1)}));
  const vyr::zph::user::Password row = storedPassword();
  EXPECT_EQ(row.State, 4);
  EXPECT_EQ(row.FailedAttempts, 3);
  pb::PasswordData locked;
  ASSERT_TRUE(locked.ParseFromString(row.Data));
  EXPECT_EQ(locked.wrappedpkey(), "PasswordTokenIsLocked");
  EXPECT_EQ(locked.salt(), "PasswordTokenIsLocked");
  EXPECT_FALSE(opensWith(row.Data, kPassword));

  // Refused at once, without a check or an event.
  ui_.calls.clear();
  EXPECT_FALSE(control.authenticateUser(&control_, QL_string(kPassword), false));
  EXPECT_EQ(ui_.calls, std::vector<std::string>{"error 9420"});
  EXPECT_EQ(auditEvents().size(), 3u);
}

TEST_F(PasswordControlTest, ALimitOfZeroInvalidatesOnTheFirstWrongPasswordOnly) {
  writePolicies(
      "<password_invalidate>true</password_invalidate>"
      "<password_invalidate_attempts>0</password_invalidate_attempts>");
  storeUserWithPassword();
  PasswordControl control(&ui_);
  EXPECT_TRUE(control.authenticateUser(&control_, QL_string(kPassword), false));
  EXPECT_EQ(storedPassword().State, 1);
  EXPECT_FALSE(control.authenticateUser(&control_, QL_string(u"wrong"), false));
  EXPECT_EQ(storedPassword().State, 4);
  EXPECT_EQ(ui_.calls, std::vector<std::string>{"error 9402 0"});
}

TEST_F(PasswordControlTest, LockoutBeforeInvalidation) {
  writePolicies(
      "<password_timeout>true</password_timeout>"
      "<password_timeout_attempts>2</password_timeout_attempts>"
      "<password_timeout_max>10</password_timeout_max>"
      "<password_invalidate>true</password_invalidate>"
      "<password_invalidate_attempts>4</password_invalidate_attempts>");
  storeUserWithPassword();
  PasswordControl control(&ui_);
  for (int i = 0; i < 4; ++i) {
    control.showTimeoutIfRequired(&control_);
    EXPECT_FALSE(control.authenticateUser(&control_, QL_string(u"wrong"), false));
  }
  EXPECT_EQ(ui_.calls, (std::vector<std::string>{"error 9429 3", "error 9429 2", "lockout 60 0",
                                                 "error 9429 1", "lockout 120 0", "error 9402 0"}));
  EXPECT_EQ(storedPassword().State, 4);
}

TEST_F(PasswordControlTest, LockoutDoublesUpToTheMaximum) {
  writePolicies(
      "<password_timeout>true</password_timeout>"
      "<password_timeout_attempts>3</password_timeout_attempts>"
      "<password_timeout_max>10</password_timeout_max>");
  for (int failures : {2, 3, 4, 5, 6, 7, 40}) {
    storeUserWithPassword(1, failures);
    RecordingUi ui;
    PasswordControl(&ui).showTimeoutIfRequired(&control_);
    const std::vector<std::string> expected =
        failures == 2
            ? std::vector<std::string>{}
            : std::vector<std::string>{
                  "lockout " + std::to_string(60 * std::min(10, 1 << std::min(failures - 3, 8))) +
                  " 0"};
    EXPECT_EQ(ui.calls, expected) << failures;
  }
  EXPECT_EQ(PasswordControl::lockoutSeconds(UINT_MAX, 3, INT_MAX), UINT32_MAX / 60 * 60);
  EXPECT_EQ(PasswordControl::lockoutSeconds(5, 3, -1), 0u);
  EXPECT_EQ(PasswordControl::lockoutSeconds(5, 3, 0), 0u);

  writePolicies("<password_timeout>false</password_timeout>");
  storeUserWithPassword(1, 7);
  PasswordControl(&ui_).showTimeoutIfRequired(&control_);
  EXPECT_TRUE(ui_.calls.empty());
}

// A stored counter beyond the int range stands at the limit: it locks out and the next wrong
// password invalidates, where reading it as 0 would have granted a fresh set of attempts.
TEST_F(PasswordControlTest, ACounterThatDoesNotFitStandsAtTheLimit) {
  writePolicies(
      "<password_invalidate>true</password_invalidate>"
      "<password_invalidate_attempts>5</password_invalidate_attempts>"
      "<password_timeout>true</password_timeout>"
      "<password_timeout_attempts>3</password_timeout_attempts>"
      "<password_timeout_max>10</password_timeout_max>");
  for (const char* stored : {"2147483648", "-2147483649", "99999999999999999999"}) {
    SCOPED_TRACE(stored);
    storeUserWithPassword();
    storeRawFailedAttempts(stored);
    RecordingUi ui;
    PasswordControl control(&ui);
    control.showTimeoutIfRequired(&control_);
    EXPECT_FALSE(control.authenticateUser(&control_, QL_string(u"wrong"), false));
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"lockout 600 0", "error 9402 0"}));
    const vyr::zph::user::Password row = storedPassword();
    EXPECT_EQ(row.State, 4);
    EXPECT_EQ(row.FailedAttempts, INT_MAX) << "the count stays at its largest";
  }
}

// A negative counter is damage too, stored or in memory: it stands at the limit. Read as it
// stood it lay far below any limit, granting attempts, and "limit - count" overflowed.
TEST_F(PasswordControlTest, ANegativeCounterStandsAtTheLimit) {
  writePolicies(
      "<password_invalidate>true</password_invalidate>"
      "<password_invalidate_attempts>5</password_invalidate_attempts>"
      "<password_timeout>true</password_timeout>"
      "<password_timeout_attempts>3</password_timeout_attempts>"
      "<password_timeout_max>10</password_timeout_max>");
  const struct {
    const char* stored;  // SQL value, or null to set the count in memory only
    int inMemory;
  } cases[] = {{"-1", 0}, {"-2147483648", 0}, {"-5", 0}, {nullptr, INT_MIN}, {nullptr, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored != nullptr ? c.stored : std::to_string(c.inMemory).c_str());
    storeUserWithPassword();
    if (c.stored != nullptr)
      storeRawFailedAttempts(c.stored);
    else
      control_.setPasswordFailedAttempts(c.inMemory);
    RecordingUi ui;
    PasswordControl control(&ui);
    control.showTimeoutIfRequired(&control_);
    EXPECT_FALSE(control.authenticateUser(&control_, QL_string(u"wrong"), false));
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"lockout 600 0", "error 9402 0"}));
    const vyr::zph::user::Password row = storedPassword();
    EXPECT_EQ(row.State, 4);
    EXPECT_EQ(row.FailedAttempts, INT_MAX);
  }
}

TEST_F(PasswordControlTest, AnOutageCountsNothingAndKeepsTheEnvelope) {
  writePolicies(
      "<password_invalidate>true</password_invalidate>"
      "<password_invalidate_attempts>1</password_invalidate_attempts>"
      "<password_timeout>true</password_timeout>");
  storeUserWithPassword(1, 1);  // one more counted failure would invalidate
  const std::string before = storedPassword().Data;
  PasswordControl control(&ui_);

  cryptoMode("cipher_fails");
  EXPECT_FALSE(control.authenticateUser(&control_, QL_string(kPassword), false));
  EXPECT_FALSE(control.authenticateUser(&control_, QL_string(kPassword), true));
  cryptoMode("");
  removeCryptoModule();
  EXPECT_FALSE(control.authenticateUser(&control_, QL_string(kPassword), false));

  EXPECT_EQ(ui_.calls, (std::vector<std::string>{"error 9605 0", "error 9605 0", "error 9605 0"}));
  EXPECT_EQ(auditEvents(),
            (std::vector<std::string>{event(20513, 1), event(20513, 1), event(20513, 1)}));
  const vyr::zph::user::Password row = storedPassword();
  EXPECT_EQ(row.State, 1);
  EXPECT_EQ(row.FailedAttempts, 1);
  EXPECT_EQ(row.Data, before);
}

TEST_F(PasswordControlTest, OtherFailuresAreShownWithTheirCode) {
  // Both policies off: the count left by an earlier policy goes back to 0.
  storeUserWithPassword(1, 2);
  PasswordControl control(&ui_);
  EXPECT_FALSE(control.authenticateUser(&control_, QL_string(u"wrong"), false));
  EXPECT_EQ(storedPassword().FailedAttempts, 0);
  EXPECT_EQ(ui_.calls, std::vector<std::string>{"error 9605 0"});

  // A damaged envelope, silent or not: shown and audited, nothing counted. Nothing of it
  // reads, so the token finds an envelope without a cipher.
  ui_.calls.clear();
  writePolicies("<password_invalidate>true</password_invalidate>");
  control_.setPasswordEnvelope("not a message");
  EXPECT_FALSE(control.authenticateUser(&control_, QL_string(kPassword), true));
  EXPECT_FALSE(control.authenticateUser(&control_, QL_string(kPassword), false));
  EXPECT_EQ(ui_.calls, (std::vector<std::string>{"error 9605 0", "error 9605 0"}));
  EXPECT_EQ(control_.getPasswordFailedAttempts(), 0);
  EXPECT_EQ(control_.getPasswordState(), 1);
  EXPECT_EQ(auditEvents().size(), 3u);
}

// An absurd stored iteration count is a damaged envelope: refused before any derivation
// (2^31-1 rounds held the provider for minutes) and never counted as a wrong password,
// although the key it would derive cannot open the cipher.
TEST_F(PasswordControlTest, AnIterationCountAboveTheBoundIsDamageNotAWrongPassword) {
  writePolicies(
      "<password_invalidate>true</password_invalidate>"
      "<password_invalidate_attempts>1</password_invalidate_attempts>"
      "<password_timeout>true</password_timeout>");
  storeUserWithPassword();
  pb::PasswordData message;
  ASSERT_TRUE(message.ParseFromString(storedPassword().Data));
  message.set_iterations(10000001);
  control_.setPasswordEnvelope(message.SerializeAsString());
  control_.storeUserData(nullptr, false);
  const std::string damaged = storedPassword().Data;

  const int callsBefore = zph::test::fakeCryptoCounter("fake_crypto_hash_calls");
  ASSERT_GE(callsBefore, 0);
  PasswordControl control(&ui_);
  EXPECT_FALSE(control.authenticateUser(&control_, QL_string(kPassword), false));
  EXPECT_EQ(zph::test::fakeCryptoCounter("fake_crypto_hash_calls"), callsBefore)
      << "a key was derived";
  EXPECT_EQ(ui_.calls, std::vector<std::string>{"error 9605 0"});
  EXPECT_EQ(auditEvents(), std::vector<std::string>{event(20513, 1)});
  const vyr::zph::user::Password row = storedPassword();
  EXPECT_EQ(row.FailedAttempts, 0);
  EXPECT_EQ(row.State, 1);
  EXPECT_EQ(row.Data, damaged);
}

struct StoredDataCase {
  const char* name;
  void (*damage)(pb::PasswordData&);
  // Bytes after the damaged message, or how many of its bytes are cut off at the end.
  const char* appended;
  size_t cut;
  bool accepted;
  bool changeDue;
};

// The stored message is used as far as it reads: what is missing of the envelope refuses
// the password as damage, never as a counted wrong attempt; what the check does not need
// (algorithm, history, last change) does not stop the right password.
TEST_F(PasswordControlTest, StoredDataIsUsedAsFarAsItReads) {
  writePolicies(
      "<password_invalidate>true</password_invalidate>"
      "<password_invalidate_attempts>1</password_invalidate_attempts>"
      "<password_timeout>true</password_timeout>"
      "<password_require_change>true</password_require_change>"
      "<password_require_change_after_days>10</password_require_change_after_days>");
  const StoredDataCase cases[] = {
      // Enum value 2 (field 6, varint): kept among the unknown fields, so the field is absent.
      {"unknown algorithm", [](pb::PasswordData& m) { m.clear_algorithm(); }, "\x30\x02", 0, true,
       false},
      {"no history", [](pb::PasswordData& m) { m.clear_history(); }, "", 0, true, false},
      // A change is due at once: the password counts as changed at 1970-01-01.
      {"no last change", [](pb::PasswordData& m) { m.clear_lastchangeddatetime(); }, "", 0, true,
       true},
      // The history is the last field written: the rest reads.
      {"cut inside the history", [](pb::PasswordData&) {}, "", 5, true, false},
      {"no salt", [](pb::PasswordData& m) { m.clear_salt(); }, "", 0, false, false},
      {"no IV", [](pb::PasswordData& m) { m.clear_iv(); }, "", 0, false, false},
      {"no wrapped key", [](pb::PasswordData& m) { m.clear_wrappedpkey(); }, "", 0, false, false},
  };
  for (const StoredDataCase& c : cases) {
    SCOPED_TRACE(c.name);
    storeUserWithPassword(1, 1);  // one more counted failure would invalidate
    pb::PasswordData message;
    ASSERT_TRUE(message.ParseFromString(storedPassword().Data));
    message.set_history(std::string(40, 'h'));  // as the encrypted history of earlier changes
    c.damage(message);
    std::string bytes = message.SerializePartialAsString() + c.appended;
    bytes.resize(bytes.size() - c.cut);
    control_.setPasswordEnvelope(bytes);

    RecordingUi ui;
    PasswordControl control(&ui);
    EXPECT_EQ(control.authenticateUser(&control_, QL_string(kPassword), false), c.accepted);
    EXPECT_EQ(control.isPasswordChangeRequired(&control_), c.changeDue);
    const vyr::zph::user::Password row = storedPassword();
    EXPECT_EQ(row.State, 1);
    if (c.accepted) {
      EXPECT_TRUE(control.getIkeyData().equals(ikey_));
      EXPECT_TRUE(ui.calls.empty());
      EXPECT_EQ(row.FailedAttempts, 0);
    } else {
      EXPECT_TRUE(control.getIkeyData().isEmpty());
      EXPECT_EQ(ui.calls, std::vector<std::string>{"error 9605 0"});
      EXPECT_EQ(row.FailedAttempts, 1);
      EXPECT_EQ(control_.getPasswordFailedAttempts(), 1);
    }
  }
  // A wrong password against a message that lacks only its history is still counted.
  storeUserWithPassword(1, 0);
  pb::PasswordData message;
  ASSERT_TRUE(message.ParseFromString(storedPassword().Data));
  message.clear_history();
  control_.setPasswordEnvelope(message.SerializePartialAsString());
  RecordingUi ui;
  EXPECT_FALSE(PasswordControl(&ui).authenticateUser(&control_, QL_string(u"wrong"), false));
  EXPECT_EQ(ui.calls, std::vector<std::string>{"error 9402 0"});
  EXPECT_EQ(storedPassword().State, 4);
}

TEST_F(PasswordControlTest, UserDirectoryFallbacks) {
  PasswordControl withUi(&ui_);
  PasswordControl without(nullptr);
  std::u16string out = u"kept";
  without.getUserDirectory(nullptr, out);
  EXPECT_EQ(out, u"kept");
  vyr::zph::authprovider::UserDataControl nobody;
  without.getUserDirectory(&nobody, out);
  EXPECT_EQ(out, u"unknown");
  withUi.getUserDirectory(&nobody, out);
  EXPECT_EQ(out, u"typed\\name");
  EXPECT_FALSE(withUi.authenticateUser(&nobody, QL_string(kPassword), false));
  storeUserWithPassword();
  withUi.getUserDirectory(&control_, out);
  EXPECT_EQ(out, kDirectoryId);
}

struct ChangeCase {
  int state;
  int userAction;
  bool answered;  // a valid new password, else cancelled
  std::string event;
};

TEST_F(PasswordControlTest, ChangesAndTheirEvents) {
  const ChangeCase cases[] = {
      {1, 0, true, event(20510, 0)},      {1, 0, false, event(20511, 1)},
      {3, 0, true, event(20515, 0, "0")}, {3, 1, false, event(20516, 1, "1")},
      {5, 0, true, event(20517, 0, "1")}, {5, 0, false, event(20518, 1, "1")},
      {4, 0, false, event(20514, 1)},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    storeUserWithPassword(c.state, 0, c.userAction);
    PasswordControl control(&ui_);
    // The change needs the ikey of a real authentication.
    if (c.state != 4) {
      ASSERT_TRUE(control.authenticateUserWithCredential(&control_, QL_string(kPassword), false));
    }
    const size_t eventsBefore = auditEvents().size();
    ui_.calls.clear();
    if (c.answered) ui_.answer(u"N3w-Words");
    EXPECT_EQ(control.changePassword(&control_, 1, QL_string(kPassword)), c.answered);
    std::vector<std::string> events = auditEvents();
    ASSERT_EQ(events.size(), eventsBefore + 1);
    EXPECT_EQ(events.back(), c.event);
    EXPECT_EQ(ui_.calls.size(), 1u);  // the dialog only: a cancel shows no message
    const vyr::zph::user::Password row = storedPassword();
    EXPECT_EQ(row.State, c.answered ? 3 : c.state);
    EXPECT_EQ(row.UserAction, c.answered ? 0 : c.userAction);
    if (c.state != 4) {
      EXPECT_TRUE(opensWith(row.Data, c.answered ? u"N3w-Words" : kPassword));
      EXPECT_TRUE(control.getIkeyData().equals(ikey_));
    }
  }
}

TEST_F(PasswordControlTest, AFailedChangeIsShownAndStoresNothing) {
  storeUserWithPassword(3);
  const std::string before = storedPassword().Data;
  PasswordControl control(&ui_);
  // No authentication yet: no ikey to wrap.
  ui_.answer(u"N3w-Words");
  EXPECT_FALSE(control.changePassword(&control_, 1, QL_string(kPassword)));
  EXPECT_EQ(ui_.calls, (std::vector<std::string>{"change 1 7 0 0 0 0 0", "error 9003"}));

  // The cipher fails while the new envelope is made.
  ASSERT_TRUE(control.authenticateUser(&control_, QL_string(kPassword), false));
  ui_.calls.clear();
  ui_.answer(u"N3w-Words");
  cryptoMode("cipher_fails");
  EXPECT_FALSE(control.changePassword(&control_, 1, QL_string(kPassword)));
  cryptoMode("");
  EXPECT_EQ(ui_.calls, (std::vector<std::string>{"change 1 7 0 0 0 0 0", "error 9604"}));
  EXPECT_EQ(storedPassword().Data, before);
  EXPECT_EQ(storedPassword().State, 3);
  const std::vector<std::string> events = auditEvents();
  EXPECT_EQ(events.back(), event(20516, 1, "0"));
}

TEST_F(PasswordControlTest, ChangeRequiredAndWarning) {
  writePolicies(
      "<password_require_change>true</password_require_change>"
      "<password_require_change_after_days>10</password_require_change_after_days>"
      "<password_require_change_warn_days>2</password_require_change_warn_days>");
  storeUserWithPassword();
  PasswordControl control(nullptr);
  EXPECT_FALSE(control.isPasswordChangeRequired(&control_));
  EXPECT_EQ(control.isPasswordChangeWarningRequired(&control_), -1);
  clock_->advance(9 * kDayMillis);
  EXPECT_EQ(control.isPasswordChangeWarningRequired(&control_), 1);
  clock_->advance(kDayMillis);
  EXPECT_TRUE(control.isPasswordChangeRequired(&control_));
}

}  // namespace
}  // namespace password_test
