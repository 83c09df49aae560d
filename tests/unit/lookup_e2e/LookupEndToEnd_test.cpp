// The controller's lookup of the user at the machine with the real pieces behind it: each
// source found first in turn, a user found only by synchronisation, a user unknown
// everywhere, and silent mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CoreOperations.h"
#include "CoreServiceRegistration.h"
#include "ServerLinkForwarder.h"
#include "authprovider/AuthOperationsSystem.h"
#include "authprovider/SmartcardControl.h"
#include "authprovider/SmartcardControlCredential.h"
#include "base/ComputerName.h"
#include "base/Context.h"
#include "dialogs/DialogJournal.h"
#include "platform/com.h"
#include "platform/scard_double.h"
#include "platform/settings.h"
#include "proto/UserProtocolBuffer.pb.h"
#include "server/ServerStore.h"
#include "unit/auth_operations/AuthOperationsTestSupport.h"
#include "unit/server/ServerTestSupport.h"
#include "user/UserService.h"

namespace lookup_e2e {
namespace {

using namespace vyr::zph::authprovider;
namespace proto = vyr::zph::user::proto;
using Strings = std::vector<std::string>;
using zph::servertest::make_assignment;
using zph::servertest::make_password;
using zph::servertest::make_user;

struct Person {
  std::u16string id;
  std::u16string account;  // logged on as DOM\<account>
  int32_t autoId;
};

const Person kAlice{u"{0A1B2C3D-0000-4000-8000-00000000A11C}", u"alice", 11};
const Person kBob{u"{0A1B2C3D-0000-4000-8000-000000000B0B}", u"bob", 12};
const Person kCarol{u"{0A1B2C3D-0000-4000-8000-0000000CA401}", u"carol", 13};
const Person kDave{u"{0A1B2C3D-0000-4000-8000-00000000DA7E}", u"dave", 14};
constexpr char16_t kKeyGuid[] = u"{0A0A0A0A-1111-2222-3333-444455556666}";
constexpr int64_t kStamp = 1000;

std::u16string logon(const Person& p) { return u"DOM\\" + p.account; }

BOOL workstation(COMPUTER_NAME_FORMAT, LPWSTR buffer, LPDWORD size) {
  return authops_test::answerComputerName(u"WORKSTATION", buffer, size);
}

// A password token with one usable key and that key's assignment: a good logon candidate.
proto::ZPHUserSyncRecord syncRecord(const Person& p) {
  proto::ZPHUserSyncRecord record;
  record.set_directoryid(zph::servertest::u16(p.id));
  *record.mutable_user() = make_user(p.id, p.account, kStamp);
  *record.mutable_password() = make_password(p.id, p.autoId, kStamp);
  record.mutable_password()->set_wrappedkeys(authops_test::keysWithStatuses({"ACTIVE"}));
  *record.add_keyassignments() = make_assignment(p.id, p.autoId + 100, kKeyGuid);
  return record;
}

std::unique_ptr<vyr::zph::user::UserService> localService() {
  return std::make_unique<vyr::zph::user::UserService>(std::make_shared<vyr::zph::base::Context>());
}

class LookupTest : public authops_test::OperationsFixture {
 protected:
  void SetUp() override {
    OperationsFixture::SetUp();
    vyr::zph::base::setComputerNameQuery(&workstation);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    coInitialised_ = true;
    core_ = std::make_unique<zph::host::CoreOperations>(forwarder_);
    registration_ = std::make_unique<zph::host::CoreServiceRegistration>(*core_);
    ASSERT_EQ(registration_->result(), S_OK);
    records = std::make_shared<UserDataRecords>();
    factory = std::make_shared<UserDataRecordsFactory>();
    lastLogonReader = std::make_shared<UserServiceLastLogon>();
    pinged = std::make_shared<PingedUsers>(factory);
    // The reader service of this test has no readers, whatever the machine's has.
    zph::platform::scard_double::install();
    smartcardControl =
        std::make_shared<SmartcardControlCredential>(std::make_shared<SmartcardControl>(ui.get()));
    // A local account unless a test logs on with a domain one.
    identity->account = u"WORKSTATION\\admin";
  }
  void TearDown() override {
    operations.reset();
    zph::platform::scard_double::uninstall();
    if (daemon_ && daemon_->running()) {
      EXPECT_EQ(daemon_->stop(), 0);
    }
    daemon_.reset();
    registration_.reset();
    core_.reset();
    if (coInitialised_) CoUninitialize();
    zph::platform::clear_setting("session_id");
    OperationsFixture::TearDown();
  }

  void onServer(const Person& p) {
    const proto::ZPHUserSyncRecord record = syncRecord(p);
    zph::server::ServerStore store;
    store.put_user(record.user());
    store.put_password(record.password());
    store.put_key_assignment(record.keyassignments(0));
  }
  void onThisMachine(const Person& p) {
    proto::ZPHUserSyncRecordList list;
    *list.add_items() = syncRecord(p);
    localService()->updateUsers(list);
  }
  void lastLoggedOn(const Person& p) { localService()->setLastUserLogon(p.id); }
  void typedName(const std::u16string& name) {
    // The names here are ASCII: one byte per character is their UTF-8.
    writeScript("dialog GetUsername\ndone 0\ntext Username " +
                std::string(name.begin(), name.end()) + "\nend\n");
  }
  void startServer() {
    daemon_ = std::make_unique<zph::servertest::Daemon>();
    ASSERT_TRUE(daemon_->running());
  }
  std::u16string loadedName() {
    std::u16string name;
    records->getActiveUser(Hint_Name, name);
    return name;
  }
  bool knownLocally(const Person& p) {
    UserDataControl control;
    return control.loadUserData(UserDataControl::kLoadLocal, UserHint(Hint_UUID, p.id), false,
                                nullptr) == 0;
  }

 private:
  bool coInitialised_ = false;
  zph::host::ServerLinkForwarder forwarder_;
  std::unique_ptr<zph::host::CoreOperations> core_;
  std::unique_ptr<zph::host::CoreServiceRegistration> registration_;
  std::unique_ptr<zph::servertest::Daemon> daemon_;
};

// Every source holds someone; each case takes away the ones before it, so the first source
// still holding a user is the one chosen.
struct SourceCase {
  const char* name;
  bool domainAccount;  // logged on as DOM\alice rather than a local account
  bool lastUser;       // bob logged on last
  std::u16string chosen;
  Strings dialogs;
};

TEST_F(LookupTest, EachSourceIsFoundFirstInTurn) {
  const std::vector<SourceCase> cases = {
      {"domain account", true, true, u"DOM\\alice", {}},
      {"last logged-on user", false, true, u"DOM\\bob", {}},
      {"user-name dialog", false, false, u"DOM\\carol", {"GetUsername"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (const Person* p : {&kAlice, &kBob, &kCarol}) onThisMachine(*p);
    startServer();
    if (c.domainAccount) identity->account = logon(kAlice);
    if (c.lastUser) lastLoggedOn(kBob);
    typedName(logon(kCarol));
    // No reader here, so the control finds no card and the smartcard owner is never a
    // source: the lookup goes from the Windows account to the last user.
    EXPECT_FALSE(smartcardControl->isSmartcardPresent());
    ASSERT_TRUE(ops().getUserAndData(false, false, false));
    EXPECT_EQ(loadedName(), c.chosen);
    // Each was found locally: no synchronisation notice.
    EXPECT_EQ(dialogCalls(), c.dialogs);
  }
}

TEST_F(LookupTest, AUserUnknownLocallyIsFoundBySynchronisationAndThenKeptLocally) {
  onServer(kDave);
  startServer();
  identity->account = logon(kDave);
  ASSERT_FALSE(knownLocally(kDave));
  ASSERT_TRUE(ops().getUserAndData(false, false, false));
  EXPECT_EQ(loadedName(), logon(kDave));
  EXPECT_TRUE(knownLocally(kDave));
  EXPECT_FALSE(pinged->serverTimedOut());
  // The synchronisation was announced while it ran.
  EXPECT_EQ(dialogCalls(), (Strings{"ShowSynchroniseWarning", "EndSynchroniseWarning"}));
}

TEST_F(LookupTest, AUserUnknownEverywhereEndsWithTheNoSuchUserErrorShown) {
  onServer(kDave);
  startServer();
  typedName(u"DOM\\nobody");
  EXPECT_FALSE(ops().getUserAndData(false, false, false));
  EXPECT_FALSE(records->isUserLoaded());
  // The server answered no such user rather than timing out.
  EXPECT_FALSE(pinged->serverTimedOut());
  UserDataRecords probe;
  EXPECT_EQ(probe.loadUserData(UserDataControl::kLoadByPolicy, UserHint(Hint_Name, u"DOM\\nobody"),
                               false, nullptr),
            9800);
  EXPECT_EQ(dialogCalls(), (Strings{"GetUsername", "ShowSynchroniseWarning",
                                    "EndSynchroniseWarning", "ShowError"}));
  const std::string shown = vyr::zph::ui::journal::calls().back();
  EXPECT_NE(shown.find("3053"), std::string::npos) << shown;
}

TEST_F(LookupTest, SilentModeShowsNoDialogWhileSynchronising) {
  onServer(kDave);
  startServer();
  identity->account = logon(kDave);
  ASSERT_TRUE(ops().getUserAndData(true, false, false));
  EXPECT_EQ(loadedName(), logon(kDave));
  EXPECT_TRUE(knownLocally(kDave));
  EXPECT_TRUE(dialogCalls().empty());
}

}  // namespace
}  // namespace lookup_e2e
