// The smartcard credential on a stored user: card logons, PIN failures, registration of a new
// card with the server, the certificate checks, PIN changes and their audit events.
#include "authprovider/SmartcardControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SmartcardFixture.h"
#include "base/Exceptions.h"
#include "platform/fake_clock.h"
#include "platform/scard_double.h"
#include "platform/winscard.h"
#include "proto/UserProtocolBuffer.pb.h"

namespace smartcard_test {
namespace {

namespace upb = vyr::zph::user::proto;

// Each test sets up card_ and server_, stores a user, then drives control_sc_ and compares what
// was shown, audited and stored. The call and event lists are compared whole, so an extra dialog
// or audit line fails a test just as a missing one does.
class SmartcardControlTest : public SmartcardFixture {
 protected:
  // reader_ is cleared first, so a reader name found afterwards was set by this logon and not left
  // over from an earlier one.
  bool logon(const std::u16string& pin, bool silent = false, bool sso = false) {
    reader_.clear();
    return control_sc_.authenticateUser(&control_, pin.c_str(), false, reader_, silent, sso);
  }
  // The leading tab makes the result fit as the last argument of event(), which appends it to the
  // id and severity unchanged.
  std::string sso(bool on) { return on ? "\tSSO=True" : "\tSSO=False"; }

  // The control keeps references to card_ and server_, so a test may change the card between two
  // logons and the next token made sees the change.
  TestSmartcardControl control_sc_{&ui_, card_, server_};
  std::u16string reader_;
};

TEST_F(SmartcardControlTest, TheRightPinLeavesTheIkeyAndResetsTheCount) {
  const zph::test::TestCert cert = cardCertificate(7);
  card_.certificate = cert.der();
  // The row starts with two counted failures, so the zero checked below proves a reset that was
  // also written to the store.
  storeUserWithCard(2, cert, 2);
  EXPECT_TRUE(logon(u"1234"));
  EXPECT_TRUE(control_sc_.getIkeyData().equals(ikey_));
  EXPECT_EQ(reader_, u"Reader 7");
  EXPECT_EQ(storedCard().FailedAttempts, 0);
  EXPECT_TRUE(ui_.calls.empty());
  EXPECT_EQ(events(), std::vector<std::string>{event(20512, 0, sso(false))});
  // Loading the keys is the controller's step; an unload wipes the key.
  EXPECT_FALSE(control_sc_.isAuthenticated());
  control_sc_.keysLoaded(false);
  EXPECT_TRUE(control_sc_.isAuthenticatedWithCard());
  control_sc_.keysUnloaded();
  EXPECT_FALSE(control_sc_.isAuthenticated());
  EXPECT_TRUE(control_sc_.getIkeyData().isEmpty());
}

// The row is stored without a key reference. The first logon therefore writes the card's 3, the
// second finds 3 again and must not write, and the third finds 4 and writes once more.
TEST_F(SmartcardControlTest, TheKeyReferenceIsStoredOnlyWhenTheCardChangesIt) {
  const zph::test::TestCert cert = cardCertificate(7);
  card_.certificate = cert.der();
  storeUserWithCard(2, cert);
  const int64_t before = storedUserStamp();
  // The clock stands still unless moved, so it is advanced before each logon; otherwise a needless
  // write could carry the old stamp and go unseen.
  clock_->advance(5000);
  ASSERT_TRUE(logon(u"1234"));
  upb::SmartcardPKIData data;
  ASSERT_TRUE(data.ParseFromString(storedCard().AuthData));
  ASSERT_TRUE(data.has_keyreference());
  EXPECT_EQ(data.keyreference(), 3);
  const int64_t stored = storedUserStamp();
  EXPECT_GT(stored, before);

  clock_->advance(5000);
  ASSERT_TRUE(logon(u"1234"));
  EXPECT_EQ(storedUserStamp(), stored);

  // The double copies this number into the envelope at the next unwrap, which is how the control
  // learns that another card key was used.
  card_.keyReference = 4;
  clock_->advance(5000);
  ASSERT_TRUE(logon(u"1234"));
  ASSERT_TRUE(data.ParseFromString(storedCard().AuthData));
  EXPECT_EQ(data.keyreference(), 4);
  EXPECT_GT(storedUserStamp(), stored);
}

// One row of the PIN failure table. The name becomes the test's suffix, so it must be unique and
// made of letters, digits or underscores.
struct PinCase {
  const char* name;
  bool blocked;
  bool silent;
  int failedAfter;  // in the cached user
  int stateAfter;   // in the cached user
  // The dialog calls expected, in order; empty means that the user sees nothing.
  std::vector<std::string> shown;
};

class PinFailureTest : public SmartcardControlTest,
                       public ::testing::WithParamInterface<PinCase> {};

// A card read with a PIN verifies it before the unwrap, a silent one at the unwrap: either
// way a wrong PIN is counted and a blocked one locks the token, in the cached user only (the
// next store writes it); once locked, the card's errors are not shown.
TEST_P(PinFailureTest, IsCachedAndShownAsTheCardSays) {
  const PinCase& c = GetParam();
  const zph::test::TestCert cert = cardCertificate(7);
  card_.certificate = cert.der();
  card_.blocked = c.blocked;
  // One failure is already counted. A wrong PIN must then give 2 with the state left at 2, while a
  // blocked PIN leaves the count at 1 and moves the state to 5.
  storeUserWithCard(2, cert, 1);
  // One flag feeds both the silent and the single sign-on argument, so the silent rows also expect
  // SSO=True in the event. The card's PIN is 1234, but a blocked card fails before the PIN is
  // compared.
  EXPECT_FALSE(logon(u"9999", c.silent, c.silent));
  EXPECT_EQ(control_.getScPkiFailedAttempts(), c.failedAfter);
  EXPECT_EQ(control_.getScPkiState(), c.stateAfter);
  // storedCard() reads through a service of its own, so the old values here show that the failure
  // has not reached the store yet.
  EXPECT_EQ(storedCard().FailedAttempts, 1);
  EXPECT_EQ(storedCard().State, 2);
  EXPECT_EQ(ui_.calls, c.shown);
  EXPECT_EQ(events(), std::vector<std::string>{event(20513, 1, sso(c.silent))});
  EXPECT_TRUE(control_sc_.getIkeyData().isEmpty());
}

// In the first two rows getCertificate throws the PIN error itself. In the silent rows it skips
// the PIN, and the error comes later from unwrap, nested in a SmartcardDecryptionFailed; both
// paths must end in the same count and state.
INSTANTIATE_TEST_SUITE_P(
    Pins, PinFailureTest,
    ::testing::Values(PinCase{"WrongPinAtTheCertificateRead", false, false, 2, 2, {"error 9501"}},
                      PinCase{"BlockedPinAtTheCertificateRead", true, false, 1, 5, {}},
                      PinCase{"SingleSignOnWrongPin", false, true, 2, 2, {}},
                      PinCase{"SingleSignOnBlockedPin", true, true, 1, 5, {}}),
    [](const ::testing::TestParamInfo<PinCase>& info) { return std::string(info.param.name); });

TEST_F(SmartcardControlTest, AStateFourTokenIsRegisteredAgainAndBecomesTwo) {
  const zph::test::TestCert cert = cardCertificate(7);
  card_.certificate = cert.der();
  // The server double writes state 4 back, so the 2 found after the logon must come from the
  // control and not from the registration answer.
  server_.registeredState = 4;
  storeUserWithCard(4, cert);
  EXPECT_TRUE(logon(u"1234"));
  EXPECT_EQ(reader_, u"Reader 7");
  EXPECT_EQ(storedCard().State, 2);
  ASSERT_EQ(server_.payloads.size(), 1u);
  upb::ZPHInitSmartcardRequest request;
  ASSERT_TRUE(request.ParseFromString(server_.payloads[0]));
  // The name travels as two bytes per character, low byte first: the nine characters of CORP\jdoe
  // make 18 bytes. The length must be given, because a plain literal would end at its first zero
  // byte, after the C.
  EXPECT_EQ(request.logonname(), std::string("C\0O\0R\0P\0\\\0j\0d\0o\0e\0", 18));
  EXPECT_EQ(request.certificate(), std::string(card_.certificate.begin(), card_.certificate.end()));
  EXPECT_EQ(server_.timeouts, std::vector<unsigned>{60000});
  EXPECT_EQ(ui_.calls, (std::vector<std::string>{"sync", "sync end"}));
  // The order matters: the registration is audited before the logon that depends on it.
  EXPECT_EQ(events(), (std::vector<std::string>{event(20510, 0), event(20512, 0, sso(false))}));
}

// The stored certificate has serial 5 and the card's has serial 7, but both carry the same
// address. That is enough to send a registration, after which the same logon goes on and unwraps
// the key.
TEST_F(SmartcardControlTest, ACardSharingOnlyTheMailAddressIsRegisteredThenUsed) {
  const zph::test::TestCert stored = cardCertificate(5);
  const zph::test::TestCert cert = cardCertificate(7);
  card_.certificate = cert.der();
  storeUserWithCard(2, stored);
  EXPECT_TRUE(logon(u"1234"));
  EXPECT_TRUE(control_sc_.getIkeyData().equals(ikey_));
  ASSERT_EQ(server_.payloads.size(), 1u);
  // The server double copies the certificate from the request into the row, so equality here shows
  // that the card's certificate was sent and that the stored one was replaced.
  const std::string der = storedCard().certificate.CertificateDer;
  EXPECT_EQ(der, std::string(card_.certificate.begin(), card_.certificate.end()));
  EXPECT_EQ(events(), (std::vector<std::string>{event(20510, 0), event(20512, 0, sso(false))}));
}

TEST_F(SmartcardControlTest, ACardOfAnotherAddressIsRefused) {
  const zph::test::TestCert stored = cardCertificate(5);
  zph::test::CertProfile other;
  other.commonName = "mallory";
  other.serial = 9;
  other.emails = {"mallory@corp.example"};
  // The same trusted CA issues this certificate, so the refusal cannot come from the chain check;
  // what differs is the owner's name, the serial and the address.
  card_.certificate = zph::test::makeCertificate(other, &ca_).der();
  storeUserWithCard(2, stored);
  EXPECT_FALSE(logon(u"1234"));
  EXPECT_TRUE(server_.payloads.empty());
  EXPECT_EQ(ui_.calls, std::vector<std::string>{"error 9505"});
}

// The server would register any certificate that carries the user's mail address.
TEST_F(SmartcardControlTest, ASelfMadeCardCertificateNeverReachesTheServer) {
  // The certificate has the right address and is also the one in the stored row, so its missing CA
  // signature is what sets it apart. State 1 sends the logon down the registration path, where it
  // must stop before a request is made.
  const zph::test::TestCert cert = cardCertificate(7, true);
  card_.certificate = cert.der();
  storeUserWithCard(1, cert);
  EXPECT_FALSE(logon(u"1234"));
  EXPECT_TRUE(server_.payloads.empty());
  EXPECT_EQ(ui_.calls, std::vector<std::string>{"error 9505"});
  // Two events are due: the failed registration, then the logon that failed because of it. The
  // state stays 1, so a later logon can try to register again.
  EXPECT_EQ(events(), (std::vector<std::string>{event(20511, 1), event(20513, 1, sso(false))}));
  EXPECT_EQ(storedCard().State, 1);
}

TEST_F(SmartcardControlTest, ARegistrationWithoutAnswerEndsAfterSixtySecondsOnTheClock) {
  const zph::test::TestCert cert = cardCertificate(7);
  card_.certificate = cert.der();
  server_.mode = Server::kSilent;
  storeUserWithCard(1, cert);
  // The logon blocks this thread in the server double's sleep, so a second thread has to move the
  // clock. It first waits until one timed waiter exists; a clock moved earlier would not count
  // towards the wait, which would then never end.
  std::thread mover([this] {
    ASSERT_TRUE(zph::platform::FakeClock::wait_for_timed_waiters(1));
    // The two steps add up to 60000 ms, the timeout handed to the request, so the wait ends just
    // as the limit is reached.
    clock_->advance(59999);
    clock_->advance(1);
  });
  EXPECT_FALSE(logon(u"1234"));
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // ends the program.
  mover.join();
  // The closing notice follows the error, so a failed registration must still take down the notice
  // it put up.
  EXPECT_EQ(ui_.calls, (std::vector<std::string>{"sync", "error 10101", "sync end"}));
  EXPECT_EQ(events(), (std::vector<std::string>{event(20511, 1), event(20513, 1, sso(false))}));
}

// Pairs the code carried by the server's exception with the code the user is shown.
struct RefusalCase {
  unsigned code;
  unsigned shown;
};

class RefusalTest : public SmartcardControlTest,
                    public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, IsPassedOnBetweenTheNotices) {
  const zph::test::TestCert cert = cardCertificate(7);
  card_.certificate = cert.der();
  // The double throws a ServerException with the row's code instead of answering, after it has
  // recorded the request.
  server_.mode = Server::kRefuses;
  server_.refusal = GetParam().code;
  storeUserWithCard(1, cert);
  EXPECT_FALSE(logon(u"1234"));
  EXPECT_EQ(ui_.calls, (std::vector<std::string>{
                           "sync", "error " + std::to_string(GetParam().shown), "sync end"}));
  EXPECT_EQ(events(), (std::vector<std::string>{event(20511, 1), event(20513, 1, sso(false))}));
}

// The first three codes reach the user unchanged, while 9001 is replaced by 10100, so a code
// without a message of its own must be added here with the general one.
INSTANTIATE_TEST_SUITE_P(Codes, RefusalTest,
                         ::testing::Values(RefusalCase{9800, 9800}, RefusalCase{10009, 10009},
                                           RefusalCase{10011, 10011}, RefusalCase{9001, 10100}));

TEST_F(SmartcardControlTest, ASilentRegistrationFailureShowsNothing) {
  const zph::test::TestCert cert = cardCertificate(7, true);
  card_.certificate = cert.der();
  storeUserWithCard(1, cert);
  // This is the untrusted certificate again, now silent: the error dialog disappears, but both
  // audit events must remain, the second with SSO=True.
  EXPECT_FALSE(logon(u"1234", true, true));
  EXPECT_TRUE(ui_.calls.empty());
  EXPECT_EQ(events(), (std::vector<std::string>{event(20511, 1), event(20513, 1, sso(true))}));
}

TEST_F(SmartcardControlTest, TheOwnersNameIsReadWithoutAPinAndTheSilentFlagComesBack) {
  const zph::test::TestCert cert = cardCertificate(7);
  card_.certificate = cert.der();
  storeUserWithCard(2, cert);
  std::u16string dn;
  // The double skips its PIN check when the context is silent, so this read succeeds although the
  // card's PIN is not given.
  EXPECT_TRUE(control_sc_.getScUserDN(&control_, QL_string(u""), dn));
  EXPECT_EQ(dn, u"CN=jdoe");
  EXPECT_FALSE(control_sc_.isSilent());
  card_.certificate.clear();
  // The output is filled beforehand so that a failed read which clears or overwrites it can be
  // noticed.
  dn = u"unchanged";
  EXPECT_FALSE(control_sc_.getScUserDN(&control_, QL_string(u""), dn));
  EXPECT_EQ(dn, u"unchanged");
  EXPECT_FALSE(control_sc_.isSilent());
  // Both reads reached the card with the silent flag on, while isSilent() was false after each
  // call. The flag is thus raised for the read alone and is put back even when the read fails.
  EXPECT_EQ(card_.silentReads, (std::vector<bool>{true, true}));
}

// One row for each kind of PIN change, picked by the token's state: the events after a cancelled
// change and those that a successful one adds.
struct ChangeCase {
  int state;
  std::vector<std::string> cancelled;
  std::vector<std::string> changed;
};

class PinChangeTest : public SmartcardControlTest,
                      public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(PinChangeTest, DifferingPinsAskAgainAndEachKindHasItsEvents) {
  const zph::test::TestCert cert = cardCertificate(7);
  card_.certificate = cert.der();
  storeUserWithCard(GetParam().state, cert);
  // A single, differing answer is queued. The first dialog uses it and leads to error 9514; the
  // second finds the queue empty and counts as cancelled, which ends the loop.
  ui_.answerPin(u"5678", u"5679");
  EXPECT_FALSE(control_sc_.changePIN(&control_, u"1234"));
  EXPECT_EQ(ui_.calls, (std::vector<std::string>{"changePin", "error 9514", "changePin"}));
  // The double notes a change before it checks the PIN, so an empty list means that the card was
  // not asked at all.
  EXPECT_TRUE(card_.changes.empty());
  EXPECT_EQ(events(), GetParam().cancelled);

  ui_.calls.clear();
  ui_.answerPin(u"5678", u"5678");
  EXPECT_TRUE(control_sc_.changePIN(&control_, u"1234"));
  EXPECT_EQ(card_.pin, u"5678");
  EXPECT_EQ(ui_.calls, std::vector<std::string>{"changePin"});
  // The audit log is not cleared between the two attempts, so the second expectation is the
  // cancelled events followed by the new ones. For state 4 that gives 20514, 20518, 20514, 20517.
  std::vector<std::string> all = GetParam().cancelled;
  all.insert(all.end(), GetParam().changed.begin(), GetParam().changed.end());
  EXPECT_EQ(events(), all);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PinChangeTest,
                         ::testing::Values(ChangeCase{1,
                                                      {"event=20511 severity=1\tChangeType=1"},
                                                      {"event=20510 severity=0\tChangeType=1"}},
                                           ChangeCase{3,
                                                      {"event=20516 severity=1\tChangeType=0"},
                                                      {"event=20515 severity=0\tChangeType=0"}},
                                           ChangeCase{4,
                                                      {"event=20514 severity=1\tChangeType=1",
                                                       "event=20518 severity=1\tChangeType=1"},
                                                      {"event=20514 severity=1\tChangeType=1",
                                                       "event=20517 severity=0\tChangeType=1"}}));

TEST_F(SmartcardControlTest, AWrongCurrentPinInAChangeIsShownAndAskedAgain) {
  const zph::test::TestCert cert = cardCertificate(7);
  card_.certificate = cert.der();
  storeUserWithCard(2, cert);
  ui_.answerPin(u"5678", u"5678");
  // The new PINs match, so the change reaches the card, which refuses the wrong current PIN with
  // 9512. The dialog opens again, finds no queued answer and is cancelled, and the card keeps its
  // PIN.
  EXPECT_FALSE(control_sc_.changePIN(&control_, u"0000"));
  EXPECT_EQ(ui_.calls, (std::vector<std::string>{"changePin", "error 9512", "changePin"}));
  EXPECT_EQ(card_.pin, u"1234");
}

// The card-monitor thread asks and unloads while the controller thread authenticates.
TEST_F(SmartcardControlTest, TheMonitorThreadMayUnloadDuringALogon) {
  const zph::test::TestCert cert = cardCertificate(7);
  card_.certificate = cert.der();
  storeUserWithCard(2, cert);
  // Relaxed access is enough to stop the loop and, unlike acquire and release, orders nothing else
  // between the threads, so a race detector can still see an unguarded unload.
  std::atomic<bool> done{false};
  // Only the unload in the loop: any other call taking the control's lock would order the
  // two threads and hide an unload that takes none.
  std::thread monitor([&] {
    while (!done.load(std::memory_order_relaxed)) control_sc_.keysUnloaded();
  });
  // Each logon must succeed whatever the monitor does. The result of isAuthenticated() is not
  // checked, because an unload may come between the two calls.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(logon(u"1234"));
    control_sc_.keysLoaded(false);
    control_sc_.isAuthenticated();
  }
  done.store(true, std::memory_order_relaxed);
  monitor.join();
  // The last keysLoaded() may have come after the monitor's last unload, so one more unload after
  // the join makes the end state certain.
  control_sc_.keysUnloaded();
  EXPECT_FALSE(control_sc_.isAuthenticated());
  EXPECT_TRUE(control_sc_.getIkeyData().isEmpty());
}

TEST_F(SmartcardControlTest, ACardIsPresentOnlyInAReader) {
  zph::platform::scard_double::install();
  EXPECT_FALSE(control_sc_.isSmartcardPresent());
  // A reader on its own is not enough; the answer turns true once a card is in it and false again
  // when the card is removed.
  zph::platform::scard_double::plugReader(u"Reader 7");
  EXPECT_FALSE(control_sc_.isSmartcardPresent());
  zph::platform::scard_double::insertCard(u"Reader 7", {0x3B, 0x02, 0x14, 0x50}, SCARD_PROTOCOL_T1,
                                          [](const std::vector<uint8_t>&) {
                                            return std::vector<uint8_t>{0x90, 0x00};
                                          });
  EXPECT_TRUE(control_sc_.isSmartcardPresent());
  zph::platform::scard_double::removeCard(u"Reader 7");
  EXPECT_FALSE(control_sc_.isSmartcardPresent());
  // A failing reader list must come back as a plain false, without an exception or a dialog.
  zph::platform::scard_double::failNext("list", SCARD_E_NO_SERVICE);
  EXPECT_FALSE(control_sc_.isSmartcardPresent());
  // The checks above are EXPECTs, which carry on after a failure, so the double is removed here
  // and does not leak into later tests.
  zph::platform::scard_double::uninstall();
  EXPECT_TRUE(ui_.calls.empty());
}

TEST_F(SmartcardControlTest, NullArgumentsAreRefused) {
  std::u16string reader;
  EXPECT_THROW(control_sc_.authenticateUser(nullptr, u"1", false, reader, false, false),
               vyr::zph::base::InvalidParameter);
  EXPECT_THROW(control_sc_.authenticateUser(&control_, nullptr, false, reader, false, false),
               vyr::zph::base::InvalidParameter);
  EXPECT_THROW(control_sc_.changePIN(&control_, nullptr), vyr::zph::base::InvalidParameter);
  // Without a loaded user nothing is tried, and the failure is audited.
  EXPECT_FALSE(control_sc_.authenticateUser(&control_, u"1234", false, reader, false, false));
  // Each certificate read leaves an entry in silentReads, so an empty list shows that the card was
  // not read.
  EXPECT_TRUE(card_.silentReads.empty());
}

}  // namespace
}  // namespace smartcard_test
