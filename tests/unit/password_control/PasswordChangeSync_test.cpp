// A password change through the dialog stand-in, then the next synchronisation: the core
// service forwards the data channel to zph-serverd, which held the user as the machine had
// it before the change and takes the machine's newer records in the exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "ChangeThroughDialog.h"
#include "ServerLinkForwarder.h"
#include "auth/TokenFactory.h"
#include "authprovider/PasswordControl.h"
#include "authprovider/PasswordData.h"
#include "authprovider/UiControl.h"
#include "base/Context.h"
#include "base/Exceptions.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"
#include "proto/UserProtocolBuffer.pb.h"
#include "server/ServerStore.h"
#include "unit/dialogs/DialogTestSupport.h"
#include "unit/server/ServerTestSupport.h"
#include "user/SyncMode.h"
#include "user/User.h"
#include "user/UserService.h"

namespace password_test {
namespace {

using vyr::zph::authprovider::PasswordControl;
using vyr::zph::authprovider::UiControl;
using vyr::zph::authprovider::UserDataControl;
using vyr::zph::base::SecureBuffer;
using zph::servertest::u16;

class ChangeThenSync : public ChangeThroughDialog {
 protected:
  void TearDown() override {
    if (daemon_ && daemon_->running()) {
      EXPECT_EQ(daemon_->stop(), 0);
    }
    daemon_.reset();
    ChangeThroughDialog::TearDown();
  }
  zph::host::DcForwarder& dataChannel() override { return serverLink_; }

  // The server learns the user's records from this machine, as they are stored now, and
  // then starts.
  void serveStoredUser() {
    namespace proto = vyr::zph::user::proto;
    proto::ZPHUserDataRecordsRequestList wanted;
    auto* item = wanted.add_items();
    item->set_directoryid(u16(kDirectoryId));
    item->set_user(true);
    item->set_password(true);
    vyr::zph::user::UserService service(std::make_shared<vyr::zph::base::Context>());
    proto::ZPHUserSyncRecordList records;
    ASSERT_TRUE(records.ParseFromString(service.getUpdatedUsers(wanted.SerializeAsString())));
    ASSERT_EQ(records.items_size(), 1);
    ASSERT_TRUE(records.items(0).has_user());
    ASSERT_TRUE(records.items(0).has_password());
    zph::server::ServerStore store;
    store.put_user(records.items(0).user());
    store.put_password(records.items(0).password());
    daemon_ = std::make_unique<zph::servertest::Daemon>();
    ASSERT_TRUE(daemon_->running());
  }

  // The intermediate key the server's password envelope gives for the password, or nothing
  // when the token refuses it.
  static std::optional<SecureBuffer> openServerEnvelope(const std::u16string& password) {
    zph::server::ServerStore store;
    const auto token = store.password(u16(kDirectoryId));
    if (!token) return std::nullopt;
    com::varnok::zph::protocolBuffers::PasswordData message;
    if (!message.ParseFromString(token->data())) return std::nullopt;
    vyr::zph::authprovider::PasswordData record;
    record.fromProtobuf(message);
    if (!record.isInitialised()) return std::nullopt;
    vyr::zph::auth::TokenParams params;
    std::unique_ptr<vyr::zph::auth::ITokenPwd> pwd(vyr::zph::auth::createPasswordToken(params, 1));
    SecureBuffer ikey;
    try {
      pwd->unwrap(QL_string(password.c_str()), record.getEnvelope(), ikey);
    } catch (const vyr::zph::base::ExceptionStack&) {
      return std::nullopt;
    }
    return ikey;
  }

  // A reload under the server mode; a request that never ends fails the test by moving the
  // clock past its wait.
  int reloadFromServer() {
    auto running = std::async(std::launch::async, [this] {
      return control_.reloadUserData(UserDataControl::kLoadForced, false, nullptr);
    });
    if (running.wait_for(dialogs_test::kWatchdog) != std::future_status::ready) {
      ADD_FAILURE() << "the synchronisation did not end";
      clock_->advance(120000);
    }
    return running.get();
  }

  std::unique_ptr<zph::servertest::Daemon> daemon_;

 private:
  zph::host::ServerLinkForwarder serverLink_;
};

TEST_F(ChangeThenSync, TheChangedPasswordReachesTheServerOnTheNextSynchronisation) {
  const std::u16string fresh = u"Fr\u00e4sh-7";
  storeUserWithPassword(3, 0, 1);
  serveStoredUser();
  writeScript(
      "dialog NewPassword\ndone 0\ntext Newpassword Fr\xc3\xa4sh-7\ntext Confirmpassword "
      "Fr\xc3\xa4sh-7\nend\n"
      "dialog ShowError\ndone 0\nrepeat\nend\n");
  dialogs_test::FakePolicy policy;
  dialogs_test::FakeUserData userData;
  userData.logonName = u"CORP\\jdoe";
  UiControl bridge(&policy, &userData);
  PasswordControl control(&bridge);
  ASSERT_TRUE(control.authenticateUser(&control_, QL_string(kPassword), false));
  clock_->advance(60000);
  ASSERT_TRUE(dialogs_test::withWatchdog<bool>(
      [&] { return control.changePassword(&control_, 1, QL_string(kPassword)); },
      [] { vyr::zph::ui::UIinterface::freeStatics(); }));
  ASSERT_TRUE(control_.isUnsynchronised());

  // The change alone stays on this machine.
  zph::server::ServerStore store;
  const int64_t serverStampBefore = store.password(u16(kDirectoryId))->tstamp();
  ASSERT_TRUE(openServerEnvelope(kPassword).has_value());
  ASSERT_FALSE(openServerEnvelope(fresh).has_value());

  ASSERT_EQ(reloadFromServer(), 0);
  EXPECT_FALSE(control_.isUnsynchronised());

  // The server now holds this machine's records: the new envelope opens with the new
  // password to the same intermediate key, and the old password no longer opens it.
  const auto serverPassword = store.password(u16(kDirectoryId));
  ASSERT_TRUE(serverPassword.has_value());
  EXPECT_GT(serverPassword->tstamp(), serverStampBefore);
  EXPECT_EQ(serverPassword->state(), 3);
  EXPECT_EQ(serverPassword->useraction(), 0);
  vyr::zph::user::UserService local(std::make_shared<vyr::zph::base::Context>());
  EXPECT_EQ(store.user(u16(kDirectoryId))->tstamp(),
            local.loadUser(kDirectoryId, 3, vyr::zph::user::Sync_None, nullptr)->getTStamp());
  const auto ikey = openServerEnvelope(fresh);
  ASSERT_TRUE(ikey.has_value());
  EXPECT_TRUE(ikey->equals(ikey_));
  EXPECT_FALSE(openServerEnvelope(kPassword).has_value());
}

}  // namespace
}  // namespace password_test
