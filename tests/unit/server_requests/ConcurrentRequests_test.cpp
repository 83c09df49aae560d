// Request objects alive at the same time: each takes only its own signals and answers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ServerRequestsFixture.h"
#include "authprovider/UserSvrRequests.h"
#include "platform/settings.h"

namespace svrreq {
namespace {

using vyr::zph::authprovider::UserSvrRequests;
using zph::server::AnswerMode;

constexpr char kDbA[] = "C:\\ProgramData\\Varnok\\ZPH\\SessionA.db";
constexpr char kDbB[] = "C:\\ProgramData\\Varnok\\ZPH\\SessionB.db";

class ConcurrentRequestsTest : public ServerRequestsTest {
 protected:
  // Alice and Bob on the server, the daemon started, a service per database.
  void bothServed() {
    provisionServerUser(kAliceId, u"alice", kNew);
    provisionServerUser(kBobId, u"bob", kNew);
    startServer();
    alicePayload = timestampsFor(kAliceLogon);
    bobPayload = timestampsFor(kBobLogon);
    serviceA = makeService(kDbA);
    serviceB = makeService(kDbB);
  }
  int64_t rowsIn(const std::string& dbPath, const std::u16string& id) {
    return localRows("[ZPHUsers]", id, dbPath);
  }
  // How often the daemon signalled the event, once it reached `expected` or the patience ran
  // out (the daemon signals from its own process).
  int64_t signalsTo(const std::u16string& event, int64_t expected) {
    int64_t count = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (link().signal_count(event, count) == zph::server::kLinkOk && count < expected &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count;
  }

  std::string alicePayload;
  std::string bobPayload;
  std::unique_ptr<vyr::zph::user::UserService> serviceA;
  std::unique_ptr<vyr::zph::user::UserService> serviceB;
};

// Two sessions synchronising at once: the session-wide caller lock does not part them, so
// only the objects' own events and ids keep their answers apart.
TEST_F(ConcurrentRequestsTest, TwoSessionsInFlightAtOnceGetTheirOwnAnswers) {
  bothServed();
  // Both answers come late, so both callers are waiting when they arrive.
  pushMode(AnswerMode::Late, 700);
  pushMode(AnswerMode::Late, 700);

  zph::platform::set_setting("session_id", "101");
  UserSvrRequests requestA(serviceA.get());
  zph::platform::set_setting("session_id", "102");
  UserSvrRequests requestB(serviceB.get());
  EXPECT_NE(requestA.answerEventName(), requestB.answerEventName());

  auto answeredA = inBackground([&] { return requestA.userrequest_wait(alicePayload, 60000); });
  auto answeredB = inBackground([&] { return requestB.userrequest_wait(bobPayload, 60000); });
  ASSERT_TRUE(zph::platform::FakeClock::wait_for_timed_waiters(2));
  ASSERT_TRUE(settle(answeredA));
  ASSERT_TRUE(settle(answeredB));
  EXPECT_TRUE(answeredA.get());
  EXPECT_TRUE(answeredB.get());
  EXPECT_NE(requestA.correlationId(), requestB.correlationId());

  EXPECT_EQ(rowsIn(kDbA, kAliceId), 1);
  EXPECT_EQ(rowsIn(kDbA, kBobId), 0);
  EXPECT_EQ(rowsIn(kDbB, kBobId), 1);
  EXPECT_EQ(rowsIn(kDbB, kAliceId), 0);
}

// Destroying one object while another waits sets only the destroyed object's kill event.
TEST_F(ConcurrentRequestsTest, ADestructorDuringAnotherObjectsWaitLeavesThatWaitAlone) {
  bothServed();

  auto idle = std::make_unique<UserSvrRequests>(serviceB.get());
  ASSERT_TRUE(idle->userrequest_wait(bobPayload, 60000));  // its worker now waits for more

  UserSvrRequests waiting(serviceA.get());
  pushMode(AnswerMode::Late, 300);
  auto answered = inBackground([&] { return waiting.userrequest_wait(alicePayload, 60000); });
  ASSERT_TRUE(zph::platform::FakeClock::wait_for_timed_waiters(1));
  idle.reset();
  ASSERT_TRUE(settle(answered));
  EXPECT_TRUE(answered.get());
  EXPECT_EQ(rowsIn(kDbA, kAliceId), 1);
}

// A timed-out object stays alive while a second one asks again; the first answer, arriving
// late, goes to the object that asked for it and never to the second.
TEST_F(ConcurrentRequestsTest, ALateAnswerReachesOnlyTheObjectThatAskedForIt) {
  bothServed();

  UserSvrRequests first(serviceA.get());
  pushMode(AnswerMode::Late, 400);
  auto timedOut = inBackground([&] { return first.userrequest_wait(alicePayload, 60000); });
  expireWait();
  EXPECT_FALSE(timedOut.get());

  UserSvrRequests second(serviceB.get());
  EXPECT_TRUE(second.userrequest_wait(bobPayload, 60000));
  // The first answer is signalled to the first object's own event only.
  EXPECT_EQ(signalsTo(first.answerEventName(), 1), 1);
  EXPECT_EQ(signalsTo(second.answerEventName(), 1), 1);
  EXPECT_EQ(rowsIn(kDbB, kAliceId), 0);
  EXPECT_EQ(rowsIn(kDbB, kBobId), 1);
}

}  // namespace
}  // namespace svrreq
