// Recovery with the card's recovery password: the rules of the recovery period on the stopped
// clock, counting and invalidation, the messages and events, and the recovery-password change,
// on a stored user whose recovery envelope the real password token made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SmartcardFixture.h"
#include "authprovider/PasswordChangeHandler.h"
#include "authprovider/SmartcardRecoveryData.h"
#include "authprovider/SmartcardRecoveryRules.h"
#include "base/Exceptions.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"

namespace smartcard_test {
namespace {

using password_test::kDayMillis;
using vyr::zph::authprovider::SmartcardRecoveryData;
using vyr::zph::authprovider::SmartcardRecoveryRules;
namespace pb = com::varnok::zph::protocolBuffers;

constexpr const char16_t* kRecoveryPassword = u"Rec0very#Words";

struct Limits {
  int expDays = 30;
  int warnDays = 5;
  int expAttempts = 10;
  int64_t createdAgoMs = kDayMillis;
  int failed = 0;
  int used = 0;
};

class RecoveryTest : public SmartcardFixture {
 protected:
  std::string recoveryData(const Limits& limits) {
    pb::SmartcardRecoveryData message;
    const std::string password =
        envelopeFor(kRecoveryPassword, ikey_, clock_->unix_time_ms() - 2 * kDayMillis);
    EXPECT_TRUE(message.mutable_authdata()->ParseFromString(password));
    message.set_warndays(limits.warnDays);
    message.set_expdays(limits.expDays);
    message.set_expattempts(limits.expAttempts);
    message.set_recoverytokencreationtime(clock_->unix_time_ms() - limits.createdAgoMs);
    message.set_failedattempts(limits.failed);
    message.set_usedattempts(limits.used);
    return message.SerializeAsString();
  }
  void storeRecovery(int state, const Limits& limits, int userAction = 0) {
    storeUserWithCard(state, cardCertificate(7), 0, recoveryData(limits));
    if (userAction != 0) control_.setScPkiUserAction(userAction);
  }
  bool recover(const std::u16string& password) {
    std::u16string reader;
    return control_sc_.authenticateUser(&control_, password.c_str(), true, reader, false, false);
  }
  pb::SmartcardRecoveryData storedRecovery() {
    pb::SmartcardRecoveryData message;
    EXPECT_TRUE(message.ParseFromString(storedCard().RecoveryData));
    return message;
  }
  bool opens(const std::string& recovery, const std::u16string& password) {
    pb::SmartcardRecoveryData message;
    EXPECT_TRUE(message.ParseFromString(recovery));
    SmartcardRecoveryData record;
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
  static std::string outcome(int recoveryEvent, bool ok) {
    return "event=" + std::to_string(recoveryEvent) + (ok ? " severity=0" : " severity=1");
  }
  static std::string logonEvent(bool ok) {
    return ok ? "event=20512 severity=0\tSSO=False" : "event=20513 severity=1\tSSO=False";
  }

  TestSmartcardControl control_sc_{&ui_, card_, server_};
};

struct RuleCase {
  const char* name;
  Limits limits;
  bool expired;
  bool expiring;
};

class RecoveryRulesTest : public RecoveryTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RecoveryRulesTest, PeriodOnTheClock) {
  const RuleCase& c = GetParam();
  pb::SmartcardRecoveryData message;
  ASSERT_TRUE(message.ParseFromString(recoveryData(c.limits)));
  SmartcardRecoveryData record;
  record.fromProtobuf(message);
  SmartcardRecoveryRules rules;
  EXPECT_EQ(rules.isExpired(record), c.expired);
  EXPECT_EQ(rules.isExpiring(record), c.expiring);
  EXPECT_EQ(rules.expDays(), c.limits.expDays);
  EXPECT_EQ(rules.warnDays(), c.limits.warnDays);
}

Limits period(int expDays, int warnDays, int64_t agoMs) {
  Limits limits;
  limits.expDays = expDays;
  limits.warnDays = warnDays;
  limits.createdAgoMs = agoMs;
  return limits;
}

INSTANTIATE_TEST_SUITE_P(
    Periods, RecoveryRulesTest,
    ::testing::Values(
        RuleCase{"BeforeTheWarning", period(30, 5, 24 * kDayMillis), false, false},
        RuleCase{"InTheWarning", period(30, 5, 25 * kDayMillis), false, true},
        RuleCase{"AMillisecondBeforeTheEnd", period(30, 5, 30 * kDayMillis - 1), false, true},
        RuleCase{"AtTheEnd", period(30, 5, 30 * kDayMillis), true, true},
        RuleCase{"WarningAsLongAsThePeriod", period(5, 5, 0), false, true},
        RuleCase{"WarningLongerThanThePeriod", period(5, 9, 0), false, true},
        RuleCase{"NoPeriod", period(0, 0, 0), true, true},
        RuleCase{"CreatedLater", period(1, 0, -3 * kDayMillis), false, false},
        RuleCase{"CreatedLaterWithNoPeriod", period(0, 0, -3 * kDayMillis), true, true},
        RuleCase{"NegativeDaysNeverEnd", period(-1, 5, 10000 * kDayMillis), false, false}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

struct AttemptCase {
  int expAttempts;
  int used;
  bool reached;
};

class RecoveryAttemptRulesTest : public RecoveryTest,
                                 public ::testing::WithParamInterface<AttemptCase> {};

// The used count comes from the stored record, not from the record handed in.
TEST_P(RecoveryAttemptRulesTest, UsedAttemptsFromTheUsersRecord) {
  Limits stored;
  stored.expAttempts = GetParam().expAttempts;
  stored.used = GetParam().used;
  storeRecovery(4, stored);
  Limits handed = stored;
  handed.used = 0;
  pb::SmartcardRecoveryData message;
  ASSERT_TRUE(message.ParseFromString(recoveryData(handed)));
  SmartcardRecoveryData record;
  record.fromProtobuf(message);
  SmartcardRecoveryRules rules;
  EXPECT_EQ(rules.isAttemptsLimitReached(&control_, record), GetParam().reached);
  EXPECT_EQ(rules.expAttempts(), GetParam().expAttempts);
}

INSTANTIATE_TEST_SUITE_P(Attempts, RecoveryAttemptRulesTest,
                         ::testing::Values(AttemptCase{3, 2, false}, AttemptCase{3, 3, true},
                                           AttemptCase{0, 0, true}, AttemptCase{-1, 1000, false},
                                           AttemptCase{-1, -2, false}));

TEST_F(RecoveryTest, TheRightPasswordLeavesTheIkeyAndResetsTheCount) {
  Limits limits;
  limits.failed = 2;
  storeRecovery(4, limits);
  EXPECT_TRUE(recover(kRecoveryPassword));
  EXPECT_TRUE(control_sc_.getIkeyData().equals(ikey_));
  EXPECT_EQ(storedRecovery().failedattempts(), 0);
  EXPECT_EQ(storedRecovery().usedattempts(), 1);
  EXPECT_EQ(storedCard().State, 4);
  EXPECT_TRUE(ui_.calls.empty());
  EXPECT_EQ(events(), (std::vector<std::string>{outcome(20517, true), logonEvent(true)}));
  control_sc_.keysLoaded(true);
  EXPECT_TRUE(control_sc_.isRecoveryAuthenticated());
  EXPECT_FALSE(control_sc_.isAuthenticatedWithCard());
}

class RecoveryAttemptsTest : public RecoveryTest, public ::testing::WithParamInterface<bool> {};

// Used attempts count rights and wrongs alike; past the limit the rules lock the token.
TEST_P(RecoveryAttemptsTest, TheAttemptAfterTheLastIsRefused) {
  writePolicies(GetParam() ? "<password_invalidate>true</password_invalidate>"
                             "<password_invalidate_attempts>5</password_invalidate_attempts>"
                           : "");
  Limits limits;
  limits.expAttempts = 3;
  storeRecovery(4, limits);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(recover(kRecoveryPassword));
  EXPECT_FALSE(recover(kRecoveryPassword));
  EXPECT_EQ(ui_.calls, std::vector<std::string>{"error 9426 0"});
  EXPECT_EQ(storedCard().State, 5);
  const std::vector<std::string> all = events();
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[6], outcome(20519, false));
  EXPECT_EQ(all[7], logonEvent(false));
  EXPECT_EQ(storedRecovery().authdata().salt(), "PasswordTokenIsLocked");
  // Locked now: refused before anything is read.
  ui_.calls.clear();
  EXPECT_FALSE(recover(kRecoveryPassword));
  EXPECT_EQ(ui_.calls, std::vector<std::string>{"error 9427 0"});
  EXPECT_EQ(events().at(8), outcome(20514, false));
}

INSTANTIATE_TEST_SUITE_P(Invalidation, RecoveryAttemptsTest, ::testing::Bool());

TEST_F(RecoveryTest, WrongPasswordsToTheLimitInvalidateTheRecoveryPassword) {
  writePolicies(
      "<password_invalidate>true</password_invalidate>"
      "<password_invalidate_attempts>3</password_invalidate_attempts>");
  storeRecovery(4, Limits());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(recover(u"not it"));
  EXPECT_EQ(ui_.calls, (std::vector<std::string>{"error 9429 2", "error 9429 1", "error 9402 0"}));
  const vyr::zph::user::SmartcardPki row = storedCard();
  EXPECT_EQ(row.State, 5);
  const pb::SmartcardRecoveryData locked = storedRecovery();
  EXPECT_EQ(locked.authdata().wrappedpkey(), "PasswordTokenIsLocked");
  EXPECT_EQ(locked.authdata().salt(), "PasswordTokenIsLocked");
  EXPECT_EQ(locked.failedattempts(), 3);
  EXPECT_EQ(locked.usedattempts(), 3);
  EXPECT_FALSE(opens(row.RecoveryData, kRecoveryPassword));
  const std::vector<std::string> expected = {outcome(20518, false), logonEvent(false),
                                             outcome(20518, false), logonEvent(false),
                                             outcome(20518, false), logonEvent(false)};
  EXPECT_EQ(events(), expected);
}

TEST_F(RecoveryTest, WrongPasswordsWithoutInvalidationAreShownAndNotCounted) {
  storeRecovery(4, Limits());
  EXPECT_FALSE(recover(u"not it"));
  EXPECT_EQ(ui_.calls, std::vector<std::string>{"error 9605 0"});
  EXPECT_EQ(storedRecovery().failedattempts(), 0);
  EXPECT_EQ(storedRecovery().usedattempts(), 1);
  EXPECT_EQ(storedCard().State, 4);
}

// A crypto module that cannot be reached says nothing about the password.
TEST_F(RecoveryTest, AnOutageCountsNoFailureAndLocksNothing) {
  writePolicies(
      "<password_invalidate>true</password_invalidate>"
      "<password_invalidate_attempts>1</password_invalidate_attempts>");
  storeRecovery(4, Limits());
  removeCryptoModule();
  EXPECT_FALSE(recover(kRecoveryPassword));
  EXPECT_EQ(ui_.calls, std::vector<std::string>{"error 9605 0"});
  const vyr::zph::user::SmartcardPki row = storedCard();
  EXPECT_EQ(row.State, 4);
  const pb::SmartcardRecoveryData after = storedRecovery();
  EXPECT_EQ(after.failedattempts(), 0);
  EXPECT_EQ(after.usedattempts(), 1);
  EXPECT_NE(after.authdata().salt(), "PasswordTokenIsLocked");
  EXPECT_EQ(events(), (std::vector<std::string>{outcome(20518, false), logonEvent(false)}));
}

struct StateCase {
  int state;
  std::string shown;
  int recoveryEvent;
};

class RecoveryStateTest : public RecoveryTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(RecoveryStateTest, OnlyARecoveryStateTokenIsTried) {
  storeRecovery(GetParam().state, Limits());
  const std::string before = storedCard().RecoveryData;
  EXPECT_FALSE(recover(kRecoveryPassword));
  EXPECT_EQ(ui_.calls, std::vector<std::string>{GetParam().shown});
  EXPECT_EQ(storedCard().RecoveryData, before);
  EXPECT_EQ(events(), (std::vector<std::string>{outcome(GetParam().recoveryEvent, false),
                                                logonEvent(false)}));
}

INSTANTIATE_TEST_SUITE_P(States, RecoveryStateTest,
                         ::testing::Values(StateCase{2, "error 9428 0", 20518},
                                           StateCase{5, "error 9427 0", 20514}));

TEST_F(RecoveryTest, InTheWarningWindowTheWarningIsShownAndTheKeyObtained) {
  storeRecovery(4, period(30, 5, 26 * kDayMillis));
  EXPECT_TRUE(recover(kRecoveryPassword));
  EXPECT_EQ(ui_.calls, std::vector<std::string>{"error 9425"});
  EXPECT_TRUE(control_sc_.getIkeyData().equals(ikey_));
  EXPECT_EQ(events(), (std::vector<std::string>{outcome(20517, true), logonEvent(true)}));
}

TEST_F(RecoveryTest, AnExpiredPeriodLocksTheToken) {
  storeRecovery(4, period(30, 5, 31 * kDayMillis));
  EXPECT_FALSE(recover(kRecoveryPassword));
  EXPECT_EQ(ui_.calls, std::vector<std::string>{"error 9426 0"});
  EXPECT_EQ(storedCard().State, 5);
  EXPECT_FALSE(opens(storedCard().RecoveryData, kRecoveryPassword));
  EXPECT_EQ(storedRecovery().usedattempts(), 0);
}

TEST_F(RecoveryTest, AChangeClearsTheRequestAndTheNewPasswordOpens) {
  storeRecovery(4, Limits(), 3);
  ASSERT_TRUE(recover(kRecoveryPassword));
  ui_.answer(u"N3w-Recovery#1");
  EXPECT_TRUE(control_sc_.changeRecoveryPassword(&control_, kRecoveryPassword));
  const vyr::zph::user::SmartcardPki row = storedCard();
  EXPECT_EQ(row.UserAction, 2);
  EXPECT_TRUE(opens(row.RecoveryData, u"N3w-Recovery#1"));
  EXPECT_FALSE(opens(row.RecoveryData, kRecoveryPassword));
  EXPECT_EQ(storedRecovery().usedattempts(), 1);
  EXPECT_EQ(ui_.calls.size(), 1u);
  EXPECT_EQ(ui_.calls.at(0).rfind("change 512 ", 0), 0u);
  // No event of its own.
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(RecoveryTest, ACancelledChangeLeavesTheRecoveryDataAsItWas) {
  storeRecovery(4, Limits(), 1);
  ASSERT_TRUE(recover(kRecoveryPassword));
  const std::string before = storedCard().RecoveryData;
  EXPECT_FALSE(control_sc_.changeRecoveryPassword(&control_, kRecoveryPassword));
  EXPECT_EQ(storedCard().RecoveryData, before);
  EXPECT_EQ(storedCard().UserAction, 1);
  EXPECT_EQ(ui_.calls.size(), 1u);
  EXPECT_THROW(control_sc_.changeRecoveryPassword(&control_, nullptr),
               vyr::zph::base::InvalidParameter);
}

TEST_F(RecoveryTest, NoRecoveryRecordIsRefusedWithItsOwnCode) {
  storeUserWithCard(4, cardCertificate(7));
  EXPECT_FALSE(recover(kRecoveryPassword));
  EXPECT_EQ(ui_.calls, std::vector<std::string>{"error 9003 0"});
  EXPECT_EQ(events(), (std::vector<std::string>{outcome(20518, false), logonEvent(false)}));
}

}  // namespace
}  // namespace smartcard_test
