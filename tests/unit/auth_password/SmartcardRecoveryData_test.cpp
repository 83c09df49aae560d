/*
 * Checks the recovery record, which holds a PasswordData and adds limits, counters and a creation
 * time. Its envelope, history and last change come from that inner password data, and
 * fromPasswordData swaps just this part, leaving the counters. Storing needs an envelope and a
 * last-change time, and a refused load or swap leaves the record as it was.
 */
#include "authprovider/SmartcardRecoveryData.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "auth/PasswordEnvelope.h"
#include "authprovider/PasswordData.h"
#include "base/Exceptions.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"

namespace {

namespace pb = com::varnok::zph::protocolBuffers;
using vyr::zph::authprovider::PasswordData;
using vyr::zph::authprovider::SmartcardRecoveryData;
using vyr::zph::base::ExceptionStack;

// The fill letter marks both the wrapped key and the history, so it tells whose password data a
// record holds: k from recovery(), n for the replacement.
pb::PasswordData auth(char fill, int64_t changed) {
  pb::PasswordData m;
  m.set_wrappedpkey(std::string(48, fill));
  m.set_iv(std::string(16, 'i'));
  m.set_salt(std::string(32, 's'));
  m.set_lastchangeddatetime(changed);
  m.set_iterations(10000);
  m.set_algorithm(pb::PasswordData::PBKDF);
  m.set_history(std::string(1, fill));
  return m;
}

// The numbers set here all differ, so a value that lands in the wrong field breaks the comparison.
pb::SmartcardRecoveryData recovery() {
  pb::SmartcardRecoveryData m;
  *m.mutable_authdata() = auth('k', 111);
  m.set_warndays(7);
  m.set_expdays(30);
  m.set_expattempts(5);
  m.set_recoverytokencreationtime(1600000000000);
  m.set_failedattempts(2);
  m.set_usedattempts(3);
  return m;
}

// Returns 0 and leaves text alone when nothing is thrown, so text may still hold an earlier
// failure.
uint32_t codeOf(const std::function<void()>& call, std::string* text = nullptr) {
  try {
    call();
  } catch (const ExceptionStack& e) {
    if (text != nullptr) *text = e.what();
    return e.getErrorCode();
  }
  return 0;
}

TEST(SmartcardRecoveryDataTest, RoundTripKeepsEveryField) {
  SmartcardRecoveryData record;
  record.fromProtobuf(recovery());
  EXPECT_TRUE(record.isInitialised());
  EXPECT_EQ(record.getEnvelope().size(), 48u + 287u);
  EXPECT_EQ(record.getEnvelope(), record.getPasswordData().getEnvelope());
  EXPECT_EQ(record.getLastChanged(), 111);
  EXPECT_EQ(record.getHistory(), "k");
  pb::SmartcardRecoveryData back;
  ASSERT_TRUE(back.ParseFromString(record.toProtobuf()));
  EXPECT_EQ(back.SerializeAsString(), recovery().SerializeAsString());
}

TEST(SmartcardRecoveryDataTest, FromPasswordDataReplacesOnlyThePasswordParts) {
  SmartcardRecoveryData record;
  record.fromProtobuf(recovery());
  // 4 instead of the loaded 2: the later check shows that the swap keeps the record's current
  // count, not the one from the message.
  record.setFailedAttempts(4);
  PasswordData changed;
  changed.fromProtobuf(auth('n', 222));
  record.fromPasswordData(changed);
  EXPECT_EQ(record.getEnvelope(), changed.getEnvelope());
  pb::SmartcardRecoveryData back;
  ASSERT_TRUE(back.ParseFromString(record.toProtobuf()));
  EXPECT_EQ(back.authdata().SerializeAsString(), auth('n', 222).SerializeAsString());
  EXPECT_EQ(back.warndays(), 7);
  EXPECT_EQ(back.expdays(), 30);
  EXPECT_EQ(back.expattempts(), 5);
  EXPECT_EQ(back.recoverytokencreationtime(), 1600000000000);
  EXPECT_EQ(back.failedattempts(), 4);
  EXPECT_EQ(back.usedattempts(), 3);
}

TEST(SmartcardRecoveryDataTest, FailuresAndTheirTexts) {
  SmartcardRecoveryData empty;
  std::string text;
  EXPECT_EQ(codeOf([&] { empty.toProtobuf(); }, &text), 9003u);
  EXPECT_EQ(text, "The smartcard recovery envelope has not been initialized");

  PasswordData uninitialised;
  EXPECT_EQ(codeOf([&] { empty.fromPasswordData(uninitialised); }, &text), 9003u);
  EXPECT_EQ(text, "The password envelope has not been initialized");
  EXPECT_FALSE(empty.isInitialised());

  pb::SmartcardRecoveryData neverChanged = recovery();
  // A time of 0 counts as never changed. The load accepts it, and the failure comes when the
  // record is to be stored.
  neverChanged.mutable_authdata()->set_lastchangeddatetime(0);
  SmartcardRecoveryData record;
  record.fromProtobuf(neverChanged);
  EXPECT_EQ(codeOf([&] { record.toProtobuf(); }, &text), 9003u);
  EXPECT_EQ(text, "The last password change hasn't been set");

  pb::SmartcardRecoveryData bigSalt = recovery();
  // One byte over the 128 that a salt may have. The record it is loaded into already holds good
  // data, so the check on 111 can tell a half-done load.
  bigSalt.mutable_authdata()->set_salt(std::string(129, 's'));
  SmartcardRecoveryData kept;
  kept.fromProtobuf(recovery());
  EXPECT_EQ(codeOf([&] { kept.fromProtobuf(bigSalt); }), 9006u);
  EXPECT_EQ(kept.getLastChanged(), 111) << "a failed load leaves the record as it was";

  // Without authData the default instance loads: an empty, initialised envelope.
  pb::SmartcardRecoveryData noAuth = recovery();
  noAuth.clear_authdata();
  SmartcardRecoveryData partial;
  partial.fromProtobuf(noAuth);
  EXPECT_TRUE(partial.isInitialised());
  EXPECT_EQ(partial.getEnvelope().size(), 287u);
}

}  // namespace
