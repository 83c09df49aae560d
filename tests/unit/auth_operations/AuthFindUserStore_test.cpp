// Finding the user in the real user database through the user-data control and the user
// service; the server's part of a lookup is not in this build (its loads answer an error),
// so every server lookup here finds nobody.
#include <gtest/gtest.h>

#include "AuthOperationsTestSupport.h"
#include "authprovider/AuthOperationsSystem.h"
#include "base/ComputerName.h"
#include "base/Context.h"
#include "user/User.h"
#include "user/UserService.h"

namespace authops_test {
namespace {

using vyr::zph::user::User;

BOOL workstation(COMPUTER_NAME_FORMAT, LPWSTR buffer, LPDWORD size) {
  return answerComputerName(u"WORKSTATION", buffer, size);
}

std::shared_ptr<vyr::zph::user::UserService> service() {
  return std::make_shared<vyr::zph::user::UserService>(std::make_shared<vyr::zph::base::Context>());
}

// A CORP user with one password token holding one usable key.
void storePasswordUser(const std::u16string& id, const std::u16string& account, int autoId) {
  auto user = std::make_shared<User>();
  user->DirectoryId = id;
  user->SamAccountName = account;
  user->UserInternalNetBiosServerID = u"CORP";
  user->UserDN = u"CN=" + account + u",DC=corp,DC=example";
  user->DisplayName = account;
  user->Mail = account + u"@corp.example";
  user->setVersion(u"1.0");
  vyr::zph::user::Password password;
  password.AutoId = autoId;
  password.DirectoryId = id;
  password.Data = "envelope";
  password.WrappedKeys = keysWithStatuses({"ACTIVE"});
  password.State = 3;
  password.setVersion(u"1.0");
  user->passwords.push_back(password);
  vyr::zph::user::KeyAssignment a;
  a.AutoID = autoId + 10;
  a.DirectoryId = id;
  a.KeyGUID = u"{0A0A0A0A-1111-2222-3333-444455556666}";
  a.TokenType = TOKEN_PASSWORD;
  a.TokenMake = 1;
  user->keyAssignments.emplace(a.KeyGUID, a);
  service()->storeUser(user, true);
}

class FindUserStoreTest : public OperationsFixture {
 protected:
  void SetUp() override {
    OperationsFixture::SetUp();
    vyr::zph::base::setComputerNameQuery(&workstation);
    records = std::make_shared<UserDataRecords>();
    factory = std::make_shared<UserDataRecordsFactory>();
    lastLogonReader = std::make_shared<UserServiceLastLogon>();
    pinged = std::make_shared<PingedUsers>(factory);
    storePasswordUser(u"id-bob", u"bob", 100);
    storePasswordUser(u"id-dave", u"dave", 200);
  }
  std::u16string loadedName() {
    std::u16string name;
    records->getActiveUser(Hint_Name, name);
    return name;
  }
};

TEST_F(FindUserStoreTest, TheDomainAccountIsFoundInTheDatabase) {
  identity->account = u"CORP\\bob";
  ASSERT_TRUE(ops().getUserAndData(false, false, false));
  EXPECT_EQ(loadedName(), u"CORP\\bob");
  EXPECT_TRUE(dialogCalls().empty());
}

TEST_F(FindUserStoreTest, TheLastLoggedOnUserComesFromTheDatabase) {
  identity->account = u"CORP\\nobody";
  std::u16string none;
  EXPECT_FALSE(ops().getLastLoggedInUser(none));
  service()->setLastUserLogon(u"id-dave");
  ASSERT_TRUE(ops().getUserAndData(false, false, false));
  EXPECT_EQ(loadedName(), u"CORP\\dave");
  // The server lookups for the account put up the synchronise notice; no name is asked.
  const auto calls = dialogCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetUsername"), 0);
}

TEST_F(FindUserStoreTest, ATypedNameNobodyHasShowsTheError) {
  identity->account = u"CORP\\nobody";
  writeScript("dialog GetUsername\ndone 0\ntext Username CORP\\erin\nend\n");
  EXPECT_FALSE(ops().getUserAndData(true, false, false));
  EXPECT_FALSE(records->isUserLoaded());
  EXPECT_EQ(dialogCalls(), (std::vector<std::string>{"GetUsername", "ShowError"}));
}

TEST_F(FindUserStoreTest, ATypedMailAddressIsLookedUpAsOne) {
  identity->account = u"CORP\\nobody";
  writeScript("dialog GetUsername\ndone 0\ntext Username bob@corp.example\nend\n");
  ASSERT_TRUE(ops().getUserAndData(true, false, false));
  EXPECT_EQ(loadedName(), u"CORP\\bob");
  EXPECT_EQ(records->getHint().type, Hint_Email);
}

TEST_F(FindUserStoreTest, ATypedMailOrLogonNameIsFound) {
  identity->account = u"CORP\\nobody";
  writeScript("dialog GetUsername\ndone 0\ntext Username CORP\\dave\nend\n");
  ASSERT_TRUE(ops().getUserAndData(true, false, false));
  EXPECT_EQ(loadedName(), u"CORP\\dave");
  EXPECT_TRUE(records->isUserChosen());
}

}  // namespace
}  // namespace authops_test
