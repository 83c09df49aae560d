// A fresh root on a stopped clock, the host's core service in-process forwarding the data
// channel to zph-serverd (a child process under the same root), the server's store to
// provision before the daemon starts, and the local user database behind a UserService.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "CoreOperations.h"
#include "CoreServiceRegistration.h"
#include "ServerLinkForwarder.h"
#include "base/Context.h"
#include "platform/fake_clock.h"
#include "proto/UserProtocolBuffer.pb.h"
#include "server/ServerLink.h"
#include "unit/server/ServerTestSupport.h"
#include "user/UserService.h"

namespace svrreq {

namespace proto = vyr::zph::user::proto;
using zph::servertest::u16;

constexpr char16_t kAliceId[] = u"{0A1B2C3D-0000-4000-8000-00000000A11C}";
constexpr char16_t kBobId[] = u"{0A1B2C3D-0000-4000-8000-000000000B0B}";
constexpr char16_t kAliceLogon[] = u"DOM\\alice";
constexpr char16_t kBobLogon[] = u"DOM\\bob";
constexpr int kHintName = 1;
// Server time stamps far older and far newer than the stopped clock's 1700000000000.
constexpr int64_t kOld = 1000;
constexpr int64_t kNew = 1800000000000;
// Real time a test grants the daemon for what should take milliseconds.
constexpr int kPatienceMs = 20000;

class ServerRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts zph-serverd on what the store holds now.
  void startServer();
  zph::server::ServerLink& link() { return *link_; }
  void pushMode(zph::server::AnswerMode mode, int64_t value = 0);

  // The server's user with a password token, both stamped `stamp`.
  void provisionServerUser(const std::u16string& id, const std::u16string& account, int64_t stamp);
  // The same user written into the local database as the server would send it.
  void storeLocalUser(const std::u16string& id, const std::u16string& account, int64_t stamp);
  // Each user's password token has an AutoId of its own.
  static int32_t passwordAutoId(const std::u16string& id) { return id == kBobId ? 12 : 11; }
  // Alice on the server stamped serverStamp and, with a localStamp, in the local database;
  // the daemon started, service_ made. The GetUserListReq payload for her.
  std::string aliceServed(int64_t serverStamp, std::optional<int64_t> localStamp);
  std::unique_ptr<vyr::zph::user::UserService> makeService(const std::string& dbPath = "");
  // Rows of a local table for the user, in the default database or the one named.
  int64_t localRows(const std::string& table, const std::u16string& id,
                    const std::string& dbPath = "");
  // The GetUserListReq payload the service builds for a logon name.
  std::string timestampsFor(const std::u16string& logon);

  // Runs fn on another thread; fn is expected to block in a timed wait.
  template <typename Fn>
  auto inBackground(Fn fn) {
    return std::async(std::launch::async, std::move(fn));
  }
  // True when the future is ready within the patience without the clock moving; otherwise
  // the clock is moved past the caller's time-out so that the test fails instead of hanging.
  template <typename Future>
  bool settle(Future& future) {
    if (future.wait_for(std::chrono::milliseconds(kPatienceMs)) == std::future_status::ready)
      return true;
    clock_->advance(60000);
    future.wait();
    return false;
  }
  // Moves the clock past a waiting caller's time-out once it is blocked in its wait.
  void expireWait(int waiters = 1);

  zph::platform::ScopedFakeClock clock_;
  std::unique_ptr<vyr::zph::user::UserService> service_;

 private:
  std::unique_ptr<zph::servertest::TempRoot> root_;
  zph::host::ServerLinkForwarder forwarder_;
  std::unique_ptr<zph::host::CoreOperations> operations_;
  std::unique_ptr<zph::host::CoreServiceRegistration> registration_;
  std::unique_ptr<zph::servertest::Daemon> daemon_;
  std::unique_ptr<zph::server::ServerLink> link_;
  bool coInitialised_ = false;
};

}  // namespace svrreq
