// One request object against zph-serverd: answers with and without records, the server's
// error answers, malformed envelopes, no answer, and the worker's start and end.
#include "authprovider/UserSvrRequests.h"

#include <gtest/gtest.h>

#include "ServerRequestsFixture.h"
#include "base/Exceptions.h"
#include "platform/threads.h"
#include "proto/NkZqDCBuffer.pb.h"
#include "server/ServerStore.h"

namespace svrreq {
namespace {

using vyr::zph::authprovider::ServerException;
using vyr::zph::authprovider::UserSvrRequests;
using zph::server::AnswerMode;

class UserSvrRequestsTest : public ServerRequestsTest {};

TEST_F(UserSvrRequestsTest, RecordsAreWrittenBeforeTheCallerIsReleased) {
  const std::string payload = aliceServed(kNew, std::nullopt);
  UserSvrRequests request(service_.get());
  EXPECT_TRUE(request.userrequest_wait(payload, 60000));
  // Counted straight after the wait returns, while the request is still alive, so neither a delay
  // nor the destructor can hide a late write.
  EXPECT_EQ(localRows("[ZPHUsers]", kAliceId), 1);
  EXPECT_EQ(localRows("[ZPHPasswordToken]", kAliceId), 1);
  // Both start with values a clean result doesn't have, so 0 and "" prove that the call filled
  // them in.
  int code = -1;
  std::string text = "unset";
  request.getLastServerError(code, text);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text, "");
}

TEST_F(UserSvrRequestsTest, RecordsTheServerAsksForAreUploadedBeforeTheDestructorReturns) {
  // The block ends the request's life before the store is opened: the upload is only promised by
  // the time the destructor returns, not when the wait does.
  const std::string payload = aliceServed(kOld, kNew);
  {
    UserSvrRequests request(service_.get());
    EXPECT_TRUE(request.userrequest_wait(payload, 60000));
  }
  zph::server::ServerStore store;
  EXPECT_EQ(store.user(u16(kAliceId))->tstamp(), kNew);
  EXPECT_EQ(store.password(u16(kAliceId))->tstamp(), kNew);
}

TEST_F(UserSvrRequestsTest, AnAnswerWithoutRecordsOrErrorAnswersTrue) {
  // Both sides carry the stamp 1000, so neither has anything newer to send. An empty exchange
  // still counts as answered.
  const std::string payload = aliceServed(kOld, kOld);
  {
    UserSvrRequests request(service_.get());
    EXPECT_TRUE(request.userrequest_wait(payload, 60000));
  }
  EXPECT_EQ(localRows("[ZPHUsers]", kAliceId), 1);
  zph::server::ServerStore store;
  EXPECT_EQ(store.user(u16(kAliceId))->tstamp(), kOld);
}

// The code put into the server's answer, and the code and text the caller gets to see.
struct ErrorCase {
  const char* name;
  int64_t serverCode;
  uint32_t expectedCode;
  const char* expectedText;
};

class ServerErrorAnswers : public UserSvrRequestsTest,
                           public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ServerErrorAnswers, ReachTheCallerAsServerException) {
  const std::string payload = aliceServed(kNew, std::nullopt);
  pushMode(AnswerMode::Error, GetParam().serverCode);
  UserSvrRequests request(service_.get());
  try {
    request.userrequest_wait(payload, 60000);
    FAIL() << "no exception";
  } catch (const ServerException& e) {
    EXPECT_EQ(e.getErrorCode(), GetParam().expectedCode);
    EXPECT_STREQ(e.what(), GetParam().expectedText);
  }
  // The error belonged to that request; the fields are clean after it.
  int code = -1;
  std::string text;
  request.getLastServerError(code, text);
  EXPECT_EQ(code, 0);
}

// Only the first row changes its number: 9000 reaches the caller as 10100, while the text still
// names 9000. The other codes pass through as they are, and 10101 has a text of its own.
INSTANTIATE_TEST_SUITE_P(
    Codes, ServerErrorAnswers,
    ::testing::Values(ErrorCase{"ErrorBase", 9000, 10100, "Server error 9000."},
                      ErrorCase{"UnknownUser", 9800, 9800, "Server error 9800."},
                      ErrorCase{"Code10011", 10011, 10011, "Server error 10011."},
                      ErrorCase{"SendingFailed", 10101, 10101,
                                "Sending the request to the server failed."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserSvrRequestsTest, AnEnvelopeWithoutTypeOrPayloadWakesTheCallerAtOnceWith10100) {
  const std::string payload = aliceServed(kNew, std::nullopt);
  for (AnswerMode mode : {AnswerMode::NoType, AnswerMode::NoPayload}) {
    pushMode(mode);
    // Each mode gets its own request object, destroyed at the end of the round, so the second
    // envelope meets a new worker and not one that has already handled a malformed answer.
    UserSvrRequests request(service_.get());
    // The clock stands still: only the worker's release can end this wait.
    try {
      request.userrequest_wait(payload, 60000);
      ADD_FAILURE() << "no exception for mode " << static_cast<int>(mode);
    } catch (const ServerException& e) {
      EXPECT_EQ(e.getErrorCode(), 10100u);
    }
  }
  EXPECT_EQ(localRows("[ZPHUsers]", kAliceId), 0);
}

TEST_F(UserSvrRequestsTest, NoAnswerIsFalseAfterTheTimeOutAndNoException) {
  const std::string payload = aliceServed(kNew, std::nullopt);
  pushMode(AnswerMode::Never);
  UserSvrRequests request(service_.get());
  // The wait runs on another thread because this one has to move the stopped clock.
  auto answered = inBackground([&] { return request.userrequest_wait(payload, 60000); });
  expireWait();
  EXPECT_FALSE(answered.get());
  int code = -1;
  std::string text = "unset";
  request.getLastServerError(code, text);
  // A time-out is told by the false result alone and leaves no server error behind; it is loadUser
  // that turns it into 10102.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text, "");
}

TEST_F(UserSvrRequestsTest, AWorkerThatCannotStartIsReportedAndTheDestructorReturns) {
  service_ = makeService();
  UserSvrRequests request(service_.get());
  // Armed after the constructor, so the failure hits the thread that userrequest_wait starts. At
  // the end of the test the destructor has to cope with a worker that never ran.
  zph::platform::fail_next_thread_creations(1);
  EXPECT_THROW(request.userrequest_wait("payload", 60000), vyr::zph::base::InitialisationFailure);
}

TEST_F(UserSvrRequestsTest, TheDestructorOfAnObjectThatNeverPostedReturnsAtOnce) {
  service_ = makeService();
  auto request = std::make_unique<UserSvrRequests>(service_.get());
  // 0 stands for "nothing posted yet"; the test for taking only its own id checks that a posted
  // request has another value.
  EXPECT_EQ(request->correlationId(), 0u);
  request.reset();
}

TEST_F(UserSvrRequestsTest, ServerReceiveTakesOnlyItsOwnCorrelationId) {
  const std::string payload = aliceServed(kOld, kOld);

  // The answer the server would have sent for Bob, handed in by hand.
  proto::ZPHUserDataRecordsResponse answer;
  auto* record = answer.mutable_records()->add_items();
  record->set_directoryid(u16(kBobId));
  *record->mutable_user() = zph::servertest::make_user(kBobId, u"bob", kNew);
  // Touching the field marks it as present though it stays empty: the answer brings a record and
  // asks for no upload.
  answer.mutable_requests();
  const std::string bytes = answer.SerializePartialAsString();
  {
    UserSvrRequests request(service_.get());
    // This first exchange gives the object its correlation id. With equal stamps it writes
    // nothing, and Bob is not part of it.
    ASSERT_TRUE(request.userrequest_wait(payload, 60000));
    const uint64_t id = request.correlationId();
    EXPECT_NE(id, 0u);
    // The same bytes are offered twice. The call with id + 1 must be turned down, so Bob's row can
    // only come from the call with the right id.
    EXPECT_FALSE(request.server_receive("GetUserListRsp", bytes, id + 1));
    EXPECT_TRUE(request.server_receive("GetUserListRsp", bytes, id));
    // The worker takes a posted request before the destructor's kill.
  }
  EXPECT_EQ(localRows("[ZPHUsers]", kBobId), 1);
}

TEST_F(UserSvrRequestsTest, EachWaitingPostHasANewCorrelationIdUnderAStoppedClock) {
  const std::string payload = aliceServed(kOld, std::nullopt);
  UserSvrRequests request(service_.get());
  // The same payload is posted twice on one object while the clock stands still, so ids taken from
  // the time alone would repeat here.
  ASSERT_TRUE(request.userrequest_wait(payload, 60000));
  const uint64_t first = request.correlationId();
  ASSERT_TRUE(request.userrequest_wait(payload, 60000));
  EXPECT_NE(request.correlationId(), first);
  UserSvrRequests other(service_.get());
  // `other` has posted nothing, so its event name differs from the moment it is constructed.
  EXPECT_NE(other.answerEventName(), request.answerEventName());
}

}  // namespace
}  // namespace svrreq
