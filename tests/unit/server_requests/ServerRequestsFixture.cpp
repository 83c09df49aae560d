/*
 * Builds and takes down the surroundings of each test and fills the two databases whose stamps the
 * tests compare. Server records go straight into a ServerStore and have to be there before
 * startServer, which launches the daemon and then opens the link that pushMode needs. Local
 * records go through a UserService and need no daemon. Helpers that read or write local data make
 * a service of their own, while aliceServed leaves one in service_ for the test.
 */
#include "ServerRequestsFixture.h"

#include "platform/com.h"
#include "platform/settings.h"
#include "server/ServerStore.h"
#include "user/SqlHelpers.h"

namespace svrreq {

using zph::servertest::make_password;
using zph::servertest::make_user;

void ServerRequestsTest::SetUp() {
  root_ = std::make_unique<zph::servertest::TempRoot>();
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  coInitialised_ = true;
  operations_ = std::make_unique<zph::host::CoreOperations>(forwarder_);
  registration_ = std::make_unique<zph::host::CoreServiceRegistration>(*operations_);
  ASSERT_EQ(registration_->result(), S_OK);
}

void ServerRequestsTest::TearDown() {
  service_.reset();
  link_.reset();
  // Tests that never called startServer have no daemon to stop.
  if (daemon_ && daemon_->running()) {
    EXPECT_EQ(daemon_->stop(), 0);
  }
  daemon_.reset();
  // Before operations_, which it was built on.
  registration_.reset();
  operations_.reset();
  // gtest runs TearDown even after a fatal failure in SetUp, so only a CoInitialize that succeeded
  // is paired.
  if (coInitialised_) CoUninitialize();
  zph::platform::clear_setting("session_id");
  root_.reset();
  zph::platform::reset_root();
}

void ServerRequestsTest::startServer() {
  daemon_ = std::make_unique<zph::servertest::Daemon>();
  ASSERT_TRUE(daemon_->running());
  link_ = std::make_unique<zph::server::ServerLink>();
}

void ServerRequestsTest::pushMode(zph::server::AnswerMode mode, int64_t value) {
  ASSERT_EQ(link().push_answer_mode(mode, value), zph::server::kLinkOk);
}

void ServerRequestsTest::provisionServerUser(const std::u16string& id,
                                             const std::u16string& account, int64_t stamp) {
  zph::server::ServerStore store;
  store.put_user(make_user(id, account, stamp));
  store.put_password(make_password(id, passwordAutoId(id), stamp));
}

void ServerRequestsTest::storeLocalUser(const std::u16string& id, const std::u16string& account,
                                        int64_t stamp) {
  proto::ZPHUserSyncRecordList list;
  auto* record = list.add_items();
  record->set_directoryid(u16(id));
  *record->mutable_user() = make_user(id, account, stamp);
  *record->mutable_password() = make_password(id, passwordAutoId(id), stamp);
  auto service = makeService();
  service->updateUsers(list);
}

std::unique_ptr<vyr::zph::user::UserService> ServerRequestsTest::makeService(
    const std::string& dbPath) {
  auto context = std::make_shared<vyr::zph::base::Context>();
  // An empty path keeps the context's default database.
  if (!dbPath.empty()) context->getSettings().databasePath = dbPath;
  return std::make_unique<vyr::zph::user::UserService>(context);
}

std::string ServerRequestsTest::aliceServed(int64_t serverStamp,
                                            std::optional<int64_t> localStamp) {
  provisionServerUser(kAliceId, u"alice", serverStamp);
  if (localStamp) storeLocalUser(kAliceId, u"alice", *localStamp);
  startServer();
  service_ = makeService();
  return timestampsFor(kAliceLogon);
}

int64_t ServerRequestsTest::localRows(const std::string& table, const std::u16string& id,
                                      const std::string& dbPath) {
  auto service = makeService(dbPath);
  auto rows =
      service->getConnection()->exec("SELECT count(*) FROM " + table + " WHERE DirectoryId = '" +
                                     vyr::zph::user::base64Encode(id) + "';");
  return std::stoll(rows->getColumn(0, rows->next()));
}

std::string ServerRequestsTest::timestampsFor(const std::u16string& logon) {
  auto service = makeService();
  return service->getUserTimestamps(logon, kHintName);
}

void ServerRequestsTest::expireWait(int waiters) {
  // The order matters: a caller that began its wait after the jump would count its 60000 ms from
  // the new time and never expire.
  ASSERT_TRUE(zph::platform::FakeClock::wait_for_timed_waiters(waiters));
  clock_->advance(60000);
}

}  // namespace svrreq
