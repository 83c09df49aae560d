// The synchronisation thread on the fake clock: attempts, retries with back-off, polling,
// late and newer answers from the server, and stop, start and end racing an attempt.
#include "authprovider/PostAuthSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/fake_clock.h"
#include "unit/authprovider/AuthTestSupport.h"
#include "unit/post_auth_sync/SyncDoubles.h"

namespace {

using namespace sync_doubles;
using vyr::zph::authprovider::PostAuthSync;
using zph::platform::FakeClock;

constexpr uint32_t kTwoHours = PostAuthSync::kSuccessIntervalMs;

class PostAuthSyncTest : public AuthTraceTest {
 protected:
  void TearDown() override {
    world_.release();
    sync_.reset();
    AuthTraceTest::TearDown();
  }

  void make(bool withController = true) {
    PostAuthSync::Controller controller;
    if (withController) controller = {&user_, &operations_, &world_.controllerLock};
    sync_ = std::make_unique<PostAuthSync>(
        PostAuthSync::kMinimumRetryMs, PostAuthSync::kMaximumRetryMs,
        PostAuthSync::kMultiplierTenths, kTwoHours, std::make_shared<Policy>(world_), controller);
  }

  // Made and started; firstAttempt returns once the first server request has come.
  void begin(bool resetUser = false, bool showDialogs = false) {
    make();
    sync_->start(resetUser, showDialogs);
  }
  void firstAttempt(bool resetUser = false, bool showDialogs = false) {
    begin(resetUser, showDialogs);
    ASSERT_TRUE(world_.waitForCalls(1));
  }

  // The thread is in its wait between attempts and has seen the current time.
  void expectWaiting() {
    ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1)) << "no wait between attempts";
  }

  // The next attempt comes exactly `ms` after the thread began its wait.
  void expectNextAttemptAfter(uint32_t ms) {
    const size_t before = world_.callCount();
    expectWaiting();
    clock_->advance(ms - 1);
    expectWaiting();
    EXPECT_EQ(world_.callCount(), before) << "attempt before " << ms << " ms";
    clock_->advance(1);
    EXPECT_TRUE(world_.waitForCalls(before + 1)) << "no attempt after " << ms << " ms";
  }

  // Runs `step` on a controller thread while the held attempt is in flight, releasing the
  // server once that thread blocks; true when the attempt was still in flight as step returned.
  bool inFlightAfter(const std::function<void()>& step) {
    bool inFlight = true;
    std::thread controller([&] {
      step();
      inFlight = world_.get(world_.inFlight);
    });
    FakeClock::wait_for_blocked_waiters(1, 2000);
    world_.release();
    controller.join();
    return inFlight;
  }

  // Real time only bounds the look, so that a failing test ends.
  bool waitForTrace(const std::u16string& needle, int times = 1) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (traceCount(needle) < times) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  World world_;
  User user_{world_};
  Operations operations_{world_};
  std::unique_ptr<PostAuthSync> sync_;
};

TEST_F(PostAuthSyncTest, FailingServerIsRetriedWithWaitsGrowingToTheMaximum) {
  firstAttempt();
  for (uint32_t wait : {60000u, 120000u, 240000u, 480000u, 960000u, 1920000u, 3840000u, 3840000u})
    expectNextAttemptAfter(wait);
  expectWaiting();  // the last attempt's wait is traced too
  EXPECT_EQ(world_.callLog().front(), "ops.reloadAuthenticationKeys silent");
  EXPECT_GE(traceCount(u"Server ping failed.\n"), 8);
  EXPECT_EQ(traceCount(u"Waiting for 60000ms out of 60000ms required.\n"), 1);
  EXPECT_EQ(traceCount(u"Waiting for 3840000ms out of 3840000ms required.\n"), 3);
  EXPECT_GE(traceCount(u"Server retry 60000-3840000mins, Success period 7200000mins, "
                       u"Multiplier 20/10, Poll Defeat false\n"),
            1);
}

struct RetryCase {
  const char* name;
  std::map<std::u16string, int> policy;
  std::vector<uint32_t> waits;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetryWaits : public PostAuthSyncTest, public ::testing::WithParamInterface<RetryCase> {};

// Policy values that would leave a failing server retried without a pause, or wait forever.
TEST_P(RetryWaits, StayPositiveAndBelowInfinite) {
  world_.ints = GetParam().policy;
  firstAttempt();
  for (uint32_t wait : GetParam().waits) expectNextAttemptAfter(wait);
}

INSTANTIATE_TEST_SUITE_P(
    Policy, RetryWaits,
    ::testing::Values(
        RetryCase{"NoPolling", {{u"sync_intervals", 0}}, {60000, 120000, 240000}},
        RetryCase{"NoMinimum", {{u"minimum_server_retry_mins", 0}}, {1000, 2000, 4000}},
        RetryCase{"NegativeMinimum", {{u"minimum_server_retry_mins", -3}}, {1000, 2000, 4000}},
        RetryCase{"NoMaximum", {{u"maximum_server_retry_mins", 0}}, {60000, 1000, 1000}},
        RetryCase{"AllZero",
                  {{u"sync_intervals", 0},
                   {u"minimum_server_retry_mins", 0},
                   {u"maximum_server_retry_mins", 0}},
                  {1000, 1000, 1000}},
        RetryCase{"ShrinkingMultiplier", {{u"backoff_timer_multiplier", 5}}, {60000, 60000, 60000}},
        RetryCase{"ZeroMultiplier", {{u"backoff_timer_multiplier", 0}}, {60000, 60000}},
        RetryCase{
            "HugeMultiplier", {{u"backoff_timer_multiplier", 1000000}}, {60000, 3840000, 3840000}},
        RetryCase{"MinutesBeyond32Bits",
                  {{u"minimum_server_retry_mins", 100000},
                   {u"maximum_server_retry_mins", 100000},
                   {u"sync_intervals", 100000}},
                  {2147483647u, 2147483647u}}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST_F(PostAuthSyncTest, LoggedOnUserIsPolledEverySuccessInterval) {
  firstAttempt();
  world_.set([&] { world_.standing = Answer::Current; });
  expectNextAttemptAfter(60000);  // the first failed
  expectNextAttemptAfter(kTwoHours);
  expectNextAttemptAfter(kTwoHours);
  EXPECT_EQ(traceCount(u"Entering \"stopped\" mode.\n"), 0);
}

TEST_F(PostAuthSyncTest, PollDefeatSynchronisesOncePerStart) {
  world_.bools[u"turn_off_server_poll"] = true;
  world_.standing = Answer::Current;
  firstAttempt();
  expectWaiting();
  clock_->advance(kTwoHours);
  ASSERT_TRUE(waitForTrace(u"Entering \"stopped\" mode.\n"));
  clock_->advance(10ull * kTwoHours);
  EXPECT_EQ(world_.callCount(), 1u);
  EXPECT_EQ(traceCount(u"Poll Defeat TRUE\n"), 2);  // start and the attempt

  sync_->start(false, false);
  EXPECT_TRUE(world_.waitForCalls(2));
}

TEST_F(PostAuthSyncTest, EachReadingOfThePreferencesFetchesThePolicyOnce) {
  world_.bools[u"turn_off_server_poll"] = true;
  world_.standing = Answer::Current;
  firstAttempt();
  expectWaiting();
  clock_->advance(kTwoHours);
  ASSERT_TRUE(waitForTrace(u"Entering \"stopped\" mode.\n"));
  // Read at the start and at the attempt, five keys each time.
  const int readings = traceCount(u"Poll Defeat TRUE\n");
  EXPECT_EQ(readings, 2);
  EXPECT_EQ(world_.get(world_.policyFetches), readings);
}

TEST_F(PostAuthSyncTest, NoSyncIntervalStopsAtTheFirstSuccessWithoutWaiting) {
  world_.ints[u"sync_intervals"] = 0;
  world_.standing = Answer::Current;
  begin();
  ASSERT_TRUE(waitForTrace(u"Entering \"stopped\" mode.\n"));
  EXPECT_EQ(traceCount(u"Waiting for"), 0);
  clock_->advance(10ull * kTwoHours);
  EXPECT_EQ(world_.callCount(), 1u);
}

TEST_F(PostAuthSyncTest, NewerRecordsReloadTheKeys) {
  world_.standing = Answer::Newer;
  firstAttempt();
  expectWaiting();
  EXPECT_EQ(world_.vaultKeys(), (std::set<std::string>{"k1", "k2"}));
  EXPECT_EQ(traceCount(u"Server ping succeeded.\n"), 1);
}

TEST_F(PostAuthSyncTest, LateAnswerShortensTheWaitByTheTimeItTook) {
  world_.hold = true;
  firstAttempt();
  clock_->advance(50000);
  world_.release();
  expectNextAttemptAfter(10000);
  EXPECT_EQ(traceCount(u"Waiting for 10000ms out of 60000ms required.\n"), 1);

  // An answer later than the whole wait (240000 ms now): the next attempt follows at once.
  world_.set([&] { world_.hold = true; });
  expectWaiting();
  clock_->advance(120000);
  ASSERT_TRUE(world_.waitForCalls(3));
  clock_->advance(250000);
  world_.release();
  EXPECT_TRUE(world_.waitForCalls(4));
  expectNextAttemptAfter(480000);
  EXPECT_EQ(traceCount(u"out of 240000ms required.\n"), 0);
}

TEST_F(PostAuthSyncTest, UserNotLoggedOnWithoutLocalChangesNeedsNoServer) {
  begin(true, false);
  ASSERT_TRUE(waitForTrace(u"Waiting for 7200000ms out of 7200000ms required.\n"));
  EXPECT_EQ(traceCount(u"Server ping succeeded.\n"), 1);
  expectWaiting();
  clock_->advance(kTwoHours);
  ASSERT_TRUE(waitForTrace(u"Entering \"stopped\" mode.\n"));
  EXPECT_EQ(world_.callCount(), 0u);
}

struct PushCase {
  bool resetUser;
  bool showDialogs;
  std::vector<std::string> calls;  // the first two attempts
};

void PrintTo(const PushCase& c, std::ostream* os) {
  *os << "reset " << c.resetUser << " dialogs " << c.showDialogs;
}

class LocalChanges : public PostAuthSyncTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(LocalChanges, ArePushedWithAForcedLoad) {
  world_.unsynchronised = true;
  firstAttempt(GetParam().resetUser, GetParam().showDialogs);
  expectNextAttemptAfter(60000);  // failed
  EXPECT_EQ(world_.callLog(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, LocalChanges,
    ::testing::Values(
        PushCase{true, true, {"user.reloadUserData 4 dialogs", "user.reloadUserData 4 silent"}},
        PushCase{true, false, {"user.reloadUserData 4 silent", "user.reloadUserData 4 silent"}},
        PushCase{
            false, true, {"user.reloadUserData 4 silent", "ops.reloadAuthenticationKeys silent"}},
        PushCase{false,
                 false,
                 {"ops.reloadAuthenticationKeys silent", "ops.reloadAuthenticationKeys silent"}}),
    [](const ::testing::TestParamInfo<PushCase>& info) {
      return std::string(info.param.resetUser ? "ResetUser" : "KeepUser") +
             (info.param.showDialogs ? "ShowDialogs" : "Silent");
    });

TEST_F(PostAuthSyncTest, PushedChangesEndTheRunOfAUserNotLoggedOn) {
  world_.unsynchronised = true;
  world_.standing = Answer::Current;
  firstAttempt(true, false);
  expectWaiting();
  clock_->advance(kTwoHours);
  ASSERT_TRUE(waitForTrace(u"Entering \"stopped\" mode.\n"));
  EXPECT_EQ(world_.callCount(), 1u);
  EXPECT_FALSE(world_.get(world_.unsynchronised));
}

TEST_F(PostAuthSyncTest, HintWithoutValueFailsAndIsRetried) {
  world_.unsynchronised = true;
  world_.hint = u"";
  begin(true, false);
  ASSERT_TRUE(waitForTrace(u"No username supplied with hint type Hint_Name. Fail.\n"));
  EXPECT_TRUE(waitForTrace(u"Waiting for 60000ms out of 60000ms required.\n"));
  EXPECT_EQ(world_.callCount(), 0u);
}

TEST_F(PostAuthSyncTest, RaisedFailuresCountAsFailedAttempts) {
  world_.standing = Answer::Throw;
  firstAttempt();
  expectNextAttemptAfter(60000);
  expectNextAttemptAfter(120000);
  EXPECT_GE(traceCount(u"Synchronisation attempt failed 9001 "), 2);
}

TEST_F(PostAuthSyncTest, WithoutAControllerEveryAttemptFails) {
  make(false);
  sync_->start(false, false);
  ASSERT_TRUE(waitForTrace(u"Server ping failed.\n"));
  expectWaiting();
  clock_->advance(60000);
  EXPECT_TRUE(waitForTrace(u"Waiting for 120000ms out of 120000ms required.\n"));
}

TEST_F(PostAuthSyncTest, StopEndsALongWaitAtOnceAndStartBeginsAgain) {
  world_.standing = Answer::Current;
  firstAttempt();
  expectWaiting();
  sync_->stop();
  ASSERT_TRUE(waitForTrace(u"Entering \"stopped\" mode.\n"));
  sync_->start(false, false);
  EXPECT_TRUE(world_.waitForCalls(2));
}

TEST_F(PostAuthSyncTest, StartDuringAnAttemptDoesNotWaitForIt) {
  world_.hold = true;
  firstAttempt();
  sync_->start(false, false);
  world_.release();
  EXPECT_TRUE(world_.waitForCalls(2));
  // The new run begins with the minimum retry, not the old run's back-off.
  expectNextAttemptAfter(60000);
}

// The controller unloads, then stops; the reload's own check keeps the keys out, and no
// later attempt runs.
TEST_F(PostAuthSyncTest, LogoffThatUnloadsFirstLeavesNoKeyLoaded) {
  world_.hold = true;
  world_.standing = Answer::Newer;
  firstAttempt();
  EXPECT_FALSE(inFlightAfter([&] {
    world_.unloadKeys();
    sync_->stop();
  }));
  EXPECT_TRUE(world_.vaultKeys().empty());
  clock_->advance(10ull * kTwoHours);
  EXPECT_EQ(world_.callCount(), 1u);
  EXPECT_TRUE(world_.vaultKeys().empty());
}

TEST_F(PostAuthSyncTest, StopOnTheSynchronisationThreadDoesNotWaitForItself) {
  world_.standing = Answer::Current;
  std::atomic<bool> returned{false};
  world_.afterAnswer = [&] {
    sync_->stop();  // a de-facto logoff noticed during the reload
    returned = true;
  };
  begin();
  ASSERT_TRUE(waitForTrace(u"Entering \"stopped\" mode.\n"));
  EXPECT_TRUE(returned);
  EXPECT_EQ(traceCount(u"Waiting for"), 0);
}

TEST_F(PostAuthSyncTest, EndDuringAnAttemptWaitsForItAndEndsTheThread) {
  world_.hold = true;
  firstAttempt();
  EXPECT_FALSE(inFlightAfter([&] { sync_->end(); }));
  sync_->start(false, false);  // no thread any more
  clock_->advance(10ull * kTwoHours);
  EXPECT_EQ(world_.callCount(), 1u);
  sync_->end();  // a second end returns at once
}

TEST_F(PostAuthSyncTest, DestroyingDuringALongWaitReturns) {
  world_.standing = Answer::Current;
  firstAttempt();
  expectWaiting();
  sync_.reset();
  EXPECT_EQ(world_.callCount(), 1u);
}

}  // namespace
