// UserService::loadUser's server path under each synchronisation mode against zph-serverd.
#include <gtest/gtest.h>

#include <optional>

#include "ServerRequestsFixture.h"
#include "base/Exceptions.h"
#include "platform/threads.h"
#include "server/ServerStore.h"
#include "user/SqlHelpers.h"
#include "user/SyncMode.h"
#include "user/User.h"

namespace svrreq {
namespace {

using vyr::zph::authprovider::ServerException;
using vyr::zph::user::NoSuchUser;
using vyr::zph::user::Sync_Forced;
using vyr::zph::user::Sync_None;
using vyr::zph::user::Sync_Optional;
using zph::server::AnswerMode;

// Covers loadUser's outcomes by mode: records written, local copy kept, fallback, or an exception
// with a code. Each load uses a new UserService, so a result can't come from members of the
// previous service object.
class LoadUserSyncTest : public ServerRequestsTest {
 protected:
  // Replaces service_, also when called through inBackground; the test thread must then leave
  // service_ alone until the future is done. `reached` is handed straight to loadUser, which
  // reports there whether the server answered.
  std::shared_ptr<vyr::zph::user::User> load(int mode, bool* reached = nullptr) {
    service_ = makeService();
    return service_->loadUser(kAliceLogon, kHintName, mode, reached);
  }
  // The code of the ServerException loadUser raises, or nothing when it loads a user.
  std::optional<uint32_t> loadFails(int mode) {
    // Only ServerException becomes a code. Anything else, NoSuchUser included unless it derives
    // from it, leaves loadFails and fails the test instead of passing for a load.
    try {
      load(mode);
      return std::nullopt;
    } catch (const ServerException& e) {
      return e.getErrorCode();
    }
  }
};

TEST_F(LoadUserSyncTest, FreshRecordsFromTheServerAreLoadedUnderBothModes) {
  aliceServed(kNew, std::nullopt);
  // Nothing is reset between the rounds: Sync_Optional starts without a local copy, Sync_Forced
  // with the one the first round stored.
  for (int mode : {Sync_Optional, Sync_Forced}) {
    bool reached = false;
    auto user = load(mode, &reached);
    EXPECT_TRUE(reached);
    EXPECT_EQ(user->DirectoryId, kAliceId);
    EXPECT_EQ(user->DisplayName, u"User alice");
    EXPECT_EQ(user->getTStamp(), kNew);
    EXPECT_EQ(user->passwords.size(), 1u);
  }
}

TEST_F(LoadUserSyncTest, ANewerServerRecordReplacesTheLocalOne) {
  // The server's user and password are stamped 1800000000000, the local ones 1000, so both stamps
  // have to change.
  aliceServed(kNew, kOld);
  bool reached = false;
  auto user = load(Sync_Forced, &reached);
  EXPECT_TRUE(reached);
  EXPECT_EQ(user->getTStamp(), kNew);
  EXPECT_EQ(user->passwords.at(0).getTStamp(), kNew);
}

TEST_F(LoadUserSyncTest, ANewerLocalRecordIsKeptAndUploadedBeforeLoadUserReturns) {
  aliceServed(kOld, kNew);
  bool reached = false;
  auto user = load(Sync_Optional, &reached);
  EXPECT_TRUE(reached);
  EXPECT_EQ(user->getTStamp(), kNew);
  // The store is read straight after the load, with no waiting, so an upload still under way when
  // loadUser returned would show the server's old stamp, 1000.
  zph::server::ServerStore store;
  EXPECT_EQ(store.user(u16(kAliceId))->tstamp(), kNew);
}

TEST_F(LoadUserSyncTest, SyncNoneNeverAsksTheServer) {
  storeLocalUser(kAliceId, u"alice", kOld);  // and no daemon runs
  // Starts as true so that the false below proves that loadUser wrote it.
  bool reached = true;
  EXPECT_EQ(load(Sync_None, &reached)->getTStamp(), kOld);
  EXPECT_FALSE(reached);
  service_ = makeService();
  // Bob is in neither database. Without an exchange the answer is the local one, NoSuchUser, not a
  // server code.
  EXPECT_THROW(service_->loadUser(kBobLogon, kHintName, Sync_None, nullptr), NoSuchUser);
}

TEST_F(LoadUserSyncTest, OnATimeOutOptionalFallsBackAndForcedRaises10102) {
  aliceServed(kNew, kOld);

  pushMode(AnswerMode::Never);
  bool reached = true;
  // The clock stands still, so this load would block for good on the test thread, which has to
  // stay free to move the clock in expireWait.
  auto optional = inBackground([&] { return load(Sync_Optional, &reached); });
  expireWait();
  EXPECT_EQ(optional.get()->getTStamp(), kOld);
  // Read only after get(), which orders the background thread's write to `reached` before this
  // read.
  EXPECT_FALSE(reached);

  // A pushed mode serves one request; without this second push the forced load would get a normal
  // answer and no time-out.
  pushMode(AnswerMode::Never);
  auto forced = inBackground([&] { return loadFails(Sync_Forced); });
  expireWait();
  EXPECT_EQ(forced.get(), std::optional<uint32_t>(10102));
}

TEST_F(LoadUserSyncTest, OnATimeOutWithoutALocalCopyOptionalRaises10102) {
  aliceServed(kNew, std::nullopt);
  pushMode(AnswerMode::Never);
  // Returns code and text as one string, so the single comparison below checks both, and "loaded"
  // shows up if a fallback happened with no local copy to fall back on.
  auto optional = inBackground([&] {
    try {
      load(Sync_Optional);
      return std::string("loaded");
    } catch (const ServerException& e) {
      return std::to_string(e.getErrorCode()) + " " + e.what();
    }
  });
  expireWait();
  EXPECT_EQ(optional.get(), "10102 Server request timed out");
}

TEST_F(LoadUserSyncTest, ARequestThatCannotBeSentIsATimeOutAtOnce) {
  storeLocalUser(kAliceId, u"alice", kOld);  // and no daemon runs: the channel refuses
  bool reached = true;
  // No expireWait here: settle is true only if the load ends while the clock stands still. A load
  // that sat out its 60000 ms wait would make settle move the clock and return false.
  auto optional = inBackground([&] { return load(Sync_Optional, &reached); });
  ASSERT_TRUE(settle(optional));
  EXPECT_EQ(optional.get()->getTStamp(), kOld);
  EXPECT_FALSE(reached);
  auto forced = inBackground([&] { return loadFails(Sync_Forced); });
  ASSERT_TRUE(settle(forced));
  EXPECT_EQ(forced.get(), std::optional<uint32_t>(10102));
}

TEST_F(LoadUserSyncTest, AUserUnknownToTheServerIsRemovedLocallyUnderBothModes) {
  startServer();  // the server has never heard of Alice
  for (int mode : {Sync_Optional, Sync_Forced}) {
    // Stored anew in each round, because the round before deleted it. The count of 1 below makes
    // sure that the later 0 is a removal and not a user who was never there.
    storeLocalUser(kAliceId, u"alice", kOld);
    ASSERT_EQ(localRows("[ZPHUsers]", kAliceId), 1);
    EXPECT_EQ(loadFails(mode), std::optional<uint32_t>(9800));
    EXPECT_EQ(localRows("[ZPHUsers]", kAliceId), 0);
  }
}

// The server's OS token of Alice is filed here under Bob (its row id is the server's): the
// exchange moves it to her, whatever the mode, instead of failing on every load.
TEST_F(LoadUserSyncTest, AnOsTokenFiledUnderAnotherUserMovesToItsOwner) {
  // Must equal the AutoID 31 written out in the SQL below; the clash between the two rows depends
  // on that shared id.
  constexpr int32_t kOsTokenId = 31;
  provisionServerUser(kAliceId, u"alice", kNew);
  {
    zph::server::ServerStore store;
    const std::string osKey(32, '\x5A');
    store.put_os_token(zph::servertest::make_os_token(kAliceId, kOsTokenId, kNew),
                       zph::server::SecretBytes(osKey.data(), osKey.size()));
  }
  storeLocalUser(kAliceId, u"alice", kOld);
  startServer();
  // Puts the clash back before each load, since the load before it has moved the row to Alice. The
  // lambda returns nothing because FAIL and ASSERT leave it with a plain return.
  auto loadsWithItsOsToken = [&](int mode) {
    makeService()->getConnection()->exec(
        "DELETE FROM ZPHOSToken; INSERT INTO ZPHOSToken (AutoID, DirectoryId, Data, WrappedKeys, "
        "KivComm, TStamp) VALUES (31, '" +
        vyr::zph::user::base64Encode(std::u16string(kBobId)) + "', '', '', '', 1);");
    std::shared_ptr<vyr::zph::user::User> user;
    try {
      user = load(mode);
    } catch (const ServerException& e) {
      FAIL() << "raised " << e.getErrorCode() << " " << e.what();
    }
    EXPECT_EQ(localRows("[ZPHOSToken]", kBobId), 0);
    ASSERT_EQ(user->osTokens.size(), 1u) << "loaded without its OS token";
    EXPECT_EQ(user->osTokens[0].AutoID, kOsTokenId);
    // The local row was inserted with empty WrappedKeys, so this text can only have come with the
    // server's token; changing the owner alone would not be enough.
    EXPECT_EQ(user->osTokens[0].WrappedKeys, "os-wrapped");
  };
  for (int mode : {Sync_Optional, Sync_Forced}) {
    SCOPED_TRACE(mode == Sync_Optional ? "Sync_Optional" : "Sync_Forced");
    loadsWithItsOsToken(mode);
  }
}

// One server answer and what it leads to under each mode. An empty optional means that loadUser
// returned the local copy.
struct CodeCase {
  const char* name;
  AnswerMode answer;
  int64_t serverCode;
  // What each mode does with a local copy present: a load (nothing) or this code.
  std::optional<uint32_t> optional;
  std::optional<uint32_t> forced;
};

class LoadUserServerCodes : public LoadUserSyncTest,
                            public ::testing::WithParamInterface<CodeCase> {};

TEST_P(LoadUserServerCodes, AreRaisedOrFallenBackOnByMode) {
  const CodeCase& c = GetParam();
  // The server's record is newer than the local one, so a record that slipped through would show
  // as 1800000000000 instead of 1000 in the final check.
  aliceServed(kNew, kOld);
  pushMode(c.answer, c.serverCode);
  EXPECT_EQ(loadFails(Sync_Optional), c.optional);
  pushMode(c.answer, c.serverCode);
  EXPECT_EQ(loadFails(Sync_Forced), c.forced);
  // None of these answers carried records: the local copy is as it was.
  service_ = makeService();
  EXPECT_EQ(service_->loadUser(kAliceLogon, kHintName, Sync_None, nullptr)->getTStamp(), kOld);
}

// Equals the std::nullopt that loadFails returns for a load.
const std::optional<uint32_t> kLoads;

// Three patterns. 9000, 10100 and the malformed envelopes fall back under Sync_Optional and raise
// 10100 under Sync_Forced. 10050 also falls back, but keeps its own number when forced. 10009,
// 10010, 10011 and 10101 are raised under both modes, although a local copy exists.
INSTANTIATE_TEST_SUITE_P(
    Answers, LoadUserServerCodes,
    ::testing::Values(CodeCase{"ErrorBase", AnswerMode::Error, 9000, kLoads, 10100},
                      CodeCase{"Unrecognised", AnswerMode::Error, 10100, kLoads, 10100},
                      CodeCase{"Other", AnswerMode::Error, 10050, kLoads, 10050},
                      CodeCase{"Code10009", AnswerMode::Error, 10009, 10009, 10009},
                      CodeCase{"Code10010", AnswerMode::Error, 10010, 10010, 10010},
                      CodeCase{"Code10011", AnswerMode::Error, 10011, 10011, 10011},
                      CodeCase{"SendingFailed", AnswerMode::Error, 10101, 10101, 10101},
                      CodeCase{"MalformedNoType", AnswerMode::NoType, 0, kLoads, 10100},
                      CodeCase{"MalformedNoPayload", AnswerMode::NoPayload, 0, kLoads, 10100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadUserSyncTest, AServerErrorWithoutALocalCopyRaisesTheServersCodeAndText) {
  aliceServed(kNew, std::nullopt);
  // The same 10050 falls back in the table above; here no local copy exists, so Sync_Optional has
  // to raise it.
  pushMode(AnswerMode::Error, 10050);
  try {
    load(Sync_Optional);
    FAIL() << "loaded";
  } catch (const ServerException& e) {
    EXPECT_EQ(e.getErrorCode(), 10050u);
    EXPECT_STREQ(e.what(), "Server error 10050.");
  }
}

TEST_F(LoadUserSyncTest, ARequestThatCannotBeMadeFallsBackOnlyUnderOptional) {
  storeLocalUser(kAliceId, u"alice", kOld);
  startServer();
  // The daemon is running, so the failed thread creation is what stops the request. It counts for
  // one creation and is armed again for the forced load, which raises 10100, not the 10102 of a
  // request that could not be sent.
  zph::platform::fail_next_thread_creations(1);
  bool reached = true;
  EXPECT_EQ(load(Sync_Optional, &reached)->getTStamp(), kOld);
  EXPECT_FALSE(reached);
  zph::platform::fail_next_thread_creations(1);
  EXPECT_EQ(loadFails(Sync_Forced), std::optional<uint32_t>(10100));
}

}  // namespace
}  // namespace svrreq
