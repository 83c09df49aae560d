// Opening the store against the host's own core service: a changed agent identity rebuilds
// the database empty; an unchanged one keeps it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CoreOperations.h"
#include "CoreServiceRegistration.h"
#include "base/Exceptions.h"
#include "platform/com.h"
#include "unit/user_service/UserServiceTestSupport.h"
#include "user/SyncMode.h"
#include "user/User.h"
#include "user/UserService.h"

using namespace vyr::zph::user;

namespace {

class NoDataChannel : public zph::host::DcForwarder {
 public:
  int32_t dc_request(const std::u16string&, const std::string&, int64_t, const std::u16string&,
                     const std::u16string&) override {
    return E_FAIL;
  }
  int32_t get_dc_response(int64_t, std::string&) override { return E_FAIL; }
};

class AgentIdentity : public DbRoot {
 protected:
  void SetUp() override {
    DbRoot::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    operations = std::make_unique<zph::host::CoreOperations>(forwarder);
    registration = std::make_unique<zph::host::CoreServiceRegistration>(*operations);
    ASSERT_EQ(registration->result(), S_OK);
    context = std::make_shared<vyr::zph::base::Context>();
    context->getSettings().databasePath = dbPath;
    UserService service(context);
    auto user = std::make_shared<User>();
    user->DirectoryId = usersvc::kAlice;
    user->UserInternalNetBiosServerID = u"CORP";
    user->SamAccountName = u"alice";
    user->UserDN = u"CN=Alice";
    service.storeUser(user, false);
    service.setLastUserLogon(usersvc::kAlice);
  }
  void TearDown() override {
    context.reset();
    registration.reset();
    operations.reset();
    CoUninitialize();
    DbRoot::TearDown();
  }
  bool aliceIsStored() {
    UserService service(context);
    try {
      service.loadUser(usersvc::kAlice, 3, Sync_None, nullptr);
      return true;
    } catch (const NoSuchUser&) {
      return false;
    }
  }

  NoDataChannel forwarder;
  std::unique_ptr<zph::host::CoreOperations> operations;
  std::unique_ptr<zph::host::CoreServiceRegistration> registration;
  std::shared_ptr<vyr::zph::base::Context> context;
};

TEST_F(AgentIdentity, UnchangedKeepsTheStore) {
  EXPECT_TRUE(aliceIsStored());
  EXPECT_TRUE(aliceIsStored());
}

TEST_F(AgentIdentity, ChangedRebuildsTheStoreEmptyOnce) {
  operations->agent_identity().arm();
  EXPECT_FALSE(aliceIsStored());
  UserService service(context);
  EXPECT_THROW(service.getLastUserLogon(), NoSuchRecordFound);
  // Asked again by every construction: the rebuilt store is not rebuilt again.
  service.setLastUserLogon(usersvc::kBob);
  UserService later(context);
  EXPECT_EQ(later.getLastUserLogon().DirectoryId, usersvc::kBob);
}

}  // namespace
