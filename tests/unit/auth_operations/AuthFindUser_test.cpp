// Finding the user: the order of the sources, the local lookup before the server one, the
// pinged users, and the flags that narrow the search.
#include <gtest/gtest.h>

#include <functional>

#include "AuthOperationsTestSupport.h"
#include "base/ComputerName.h"
#include "dialogs/DialogJournal.h"

namespace authops_test {
namespace {

using Strings = std::vector<std::string>;

BOOL namedExample(COMPUTER_NAME_FORMAT, LPWSTR buffer, LPDWORD size) {
  return answerComputerName(u"EXAMPLE", buffer, size);
}

BOOL namedOther(COMPUTER_NAME_FORMAT, LPWSTR buffer, LPDWORD size) {
  return answerComputerName(u"WORKSTATION", buffer, size);
}

BOOL nameUnavailable(COMPUTER_NAME_FORMAT, LPWSTR, LPDWORD) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

class FindUserTest : public OperationsFixture {
 public:
  void SetUp() override {
    OperationsFixture::SetUp();
    vyr::zph::base::setComputerNameQuery(&namedOther);
    bob = passwordUser(u"EXAMPLE\\bob", u"id-bob");
    carol = passwordUser(u"EXAMPLE\\carol", u"id-carol");
    carol->userDn = u"CN=Carol,DC=example";
    dave = passwordUser(u"EXAMPLE\\dave", u"id-dave");
    erin = passwordUser(u"EXAMPLE\\erin", u"id-erin");
  }
  void typedName(const std::string& name) {
    writeScript("dialog GetUsername\ndone 0\ntext Username " + name + "\nend\n");
  }
  std::u16string loadedName() {
    std::u16string name;
    loaded().getActiveUser(Hint_Name, name);
    return name;
  }
  std::shared_ptr<UserSpec> bob, carol, dave, erin;
};

struct SourceCase {
  const char* name;
  // Makes every source up to the expected one miss.
  std::function<void(FindUserTest&)> arrange;
  std::u16string chosen;
  Strings loads;
  bool dialogShown;
};

TEST_F(FindUserTest, EachSourceIsFoundFirstInTurn) {
  const std::vector<SourceCase> cases = {
      {"domain account",
       [](FindUserTest& t) {
         t.world->local = {t.bob, t.carol, t.dave};
       },
       u"EXAMPLE\\bob",
       {"local EXAMPLE\\bob ui"},
       false},
      {"smartcard owner (the account is this computer's)",
       [](FindUserTest& t) {
         vyr::zph::base::setComputerNameQuery(&namedExample);
         t.world->local = {t.bob, t.carol, t.dave};
         t.smartcard->present = true;
         t.smartcard->cardDn = u"CN=Carol,DC=example";
       },
       u"EXAMPLE\\carol",
       {"local CN=Carol,DC=example ui"},
       false},
      {"last logged-on user (no card)",
       [](FindUserTest& t) {
         vyr::zph::base::setComputerNameQuery(&namedExample);
         t.world->local = {t.dave};
         t.lastLogon->directoryId = u"id-dave";
       },
       u"EXAMPLE\\dave",
       {"local id-dave ui"},
       false},
      {"user-name dialog",
       [](FindUserTest& t) {
         vyr::zph::base::setComputerNameQuery(&namedExample);
         t.world->local = {t.erin};
         t.typedName("EXAMPLE\\erin");
       },
       u"EXAMPLE\\erin",
       {"local EXAMPLE\\erin ui"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    *world = UserWorld();
    smartcard = std::make_shared<FakeSmartcard>();
    lastLogon = std::make_shared<FakeLastLogon>();
    SetUp();
    c.arrange(*this);
    world->server = world->local;
    EXPECT_TRUE(ops().getUserAndData(false, false, false));
    EXPECT_EQ(loadedName(), c.chosen);
    EXPECT_EQ(world->loads, c.loads);
    const Strings calls = dialogCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetUsername"), c.dialogShown ? 1 : 0);
  }
}

TEST_F(FindUserTest, MissingSourcesAreLookedUpLocallyThenOnTheServerBeforeTheNext) {
  vyr::zph::base::setComputerNameQuery(&namedOther);
  smartcard->present = true;
  smartcard->cardDn = u"CN=Carol,DC=example";
  lastLogon->directoryId = u"id-dave";
  world->server = {dave};
  EXPECT_TRUE(ops().getUserAndData(false, false, false));
  EXPECT_EQ(loadedName(), u"EXAMPLE\\dave");
  EXPECT_EQ(world->loads, (Strings{"local EXAMPLE\\bob ui", "server EXAMPLE\\bob ui",
                                   "local CN=Carol,DC=example ui", "server CN=Carol,DC=example ui",
                                   "local id-dave ui", "server id-dave ui"}));
  // The synchronisation stored the user locally.
  EXPECT_EQ(world->find(world->local, UserHint(Hint_UUID, u"id-dave")), dave);
}

TEST_F(FindUserTest, AUserUnknownEverywhereEndsWithTheNoSuchUserError) {
  typedName("EXAMPLE\\nobody");
  EXPECT_FALSE(ops().getUserAndData(false, false, false));
  EXPECT_FALSE(loaded().isUserLoaded());
  const Strings calls = dialogCalls();
  EXPECT_EQ(calls, (Strings{"GetUsername", "ShowError"}));
  EXPECT_NE(vyr::zph::ui::journal::calls().back().find("3053"), std::string::npos)
      << vyr::zph::ui::journal::calls().back();
}

TEST_F(FindUserTest, CancellingTheUserNameDialogShowsNoError) {
  writeScript("dialog GetUsername\ndone 1\nend\n");
  EXPECT_FALSE(ops().getUserAndData(false, false, false));
  EXPECT_EQ(dialogCalls(), Strings{"GetUsername"});
}

TEST_F(FindUserTest, SilentLookupsPassNoDialogsButTheNameDialogIsStillShown) {
  world->server = {erin};
  typedName("EXAMPLE\\erin");
  EXPECT_TRUE(ops().getUserAndData(true, false, false));
  for (const auto& load : world->loads) EXPECT_EQ(load.find(" ui"), std::string::npos) << load;
  EXPECT_EQ(dialogCalls(), Strings{"GetUsername"});
  EXPECT_EQ(loadedName(), u"EXAMPLE\\erin");
  EXPECT_TRUE(loaded().isUserChosen());
}

TEST_F(FindUserTest, AComputerNameFailureCountsAsNoDomainAccount) {
  vyr::zph::base::setComputerNameQuery(&nameUnavailable);
  world->local = {bob, dave};
  lastLogon->directoryId = u"id-dave";
  EXPECT_TRUE(ops().getUserAndData(false, false, false));
  EXPECT_EQ(loadedName(), u"EXAMPLE\\dave");
  EXPECT_EQ(world->loads, Strings{"local id-dave ui"});
}

TEST_F(FindUserTest, ForceAskGoesStraightToTheDialogWithTheLastUsersDomain) {
  world->local = {bob, dave};
  lastLogon->directoryId = u"id-dave";
  typedName("EXAMPLE\\bob");
  EXPECT_TRUE(ops().getUserAndData(false, true, false));
  EXPECT_EQ(loadedName(), u"EXAMPLE\\bob");
  ASSERT_FALSE(vyr::zph::ui::journal::calls().empty());
  EXPECT_NE(vyr::zph::ui::journal::calls().front().find("default=EXAMPLE"), std::string::npos)
      << vyr::zph::ui::journal::calls().front();
  EXPECT_EQ(world->loads, (Strings{"local id-dave", "local EXAMPLE\\bob ui"}));
}

TEST_F(FindUserTest, DomainOnlyNeverAsks) {
  world->local = {dave};
  lastLogon->directoryId = u"id-dave";
  typedName("EXAMPLE\\dave");
  EXPECT_FALSE(ops().getUserAndData(false, false, true));
  EXPECT_TRUE(dialogCalls().empty());
}

TEST_F(FindUserTest, AServerTimeoutUnderForcedSynchronisationEndsTheSearch) {
  world->syncMode = 3;
  world->serverTimesOut = true;
  lastLogon->directoryId = u"id-dave";
  typedName("EXAMPLE\\dave");
  EXPECT_FALSE(ops().getUserAndData(false, false, false));
  EXPECT_EQ(world->loads, (Strings{"local EXAMPLE\\bob ui", "server EXAMPLE\\bob ui"}));
  EXPECT_TRUE(dialogCalls().empty());
  EXPECT_TRUE(pinged->serverTimedOut());
}

TEST_F(FindUserTest, InactiveLocalKeysAreLookedUpAgainOnTheServer) {
  auto stale = std::make_shared<UserSpec>(*bob);
  stale->passwordKeys = keysWithStatuses({"FAILED_INACTIVE", "FAILED_EXPIRED"});
  world->local = {stale};
  world->server = {bob};
  EXPECT_TRUE(ops().getUserAndData(false, false, false));
  EXPECT_EQ(world->loads, (Strings{"local EXAMPLE\\bob ui", "server EXAMPLE\\bob ui"}));
  EXPECT_EQ(loaded().spec(), bob);
}

TEST_F(FindUserTest, ASecondLookupInOneWakeUpReusesThePingedUser) {
  world->local = {bob};
  FakeUserRecords first(world), second(world);
  EXPECT_EQ(ops().getGoodUser(UserHint(Hint_Name, u"EXAMPLE\\bob"), false, first), 0);
  EXPECT_EQ(ops().getGoodUser(UserHint(Hint_Name, u"EXAMPLE\\bob"), false, second), 0);
  EXPECT_EQ(world->loads, Strings{"local EXAMPLE\\bob ui"});
  EXPECT_EQ(second.spec(), bob);
  pinged->clear();
  EXPECT_EQ(ops().getGoodUser(UserHint(Hint_Name, u"EXAMPLE\\bob"), false, second), 0);
  EXPECT_EQ(world->loads.size(), 2u);
}

TEST_F(FindUserTest, ReplacingAnUnsynchronisedUserPushesItsChangesFirst) {
  world->local = {bob, carol};
  world->server = {bob, carol};
  carol->unsynchronised = true;
  ASSERT_EQ(loaded().loadUserData(1, UserHint(Hint_Name, u"EXAMPLE\\carol"), false, nullptr), 0);
  world->loads.clear();
  EXPECT_TRUE(ops().getUserAndData(false, false, false));
  EXPECT_EQ(postSync->stops, 1);
  EXPECT_EQ(world->loads, (Strings{"local EXAMPLE\\bob ui", "server EXAMPLE\\carol ui"}));
  EXPECT_EQ(loadedName(), u"EXAMPLE\\bob");
}

TEST(SplitString, SplitsAtTheFirstSeparatorOnly) {
  std::u16string before, after;
  EXPECT_FALSE(splitString(u"nobody", before, after, u'\\'));
  ASSERT_TRUE(splitString(u"EXAMPLE\\bob\\x", before, after, u'\\'));
  EXPECT_EQ(before, u"EXAMPLE");
  EXPECT_EQ(after, u"bob\\x");
}

TEST(HasUsableKey, OnlyTheTwoFailedStatusesAreUnusable) {
  EXPECT_FALSE(hasUsableKey("not a message"));
  EXPECT_FALSE(hasUsableKey(keysWithStatuses({})));
  EXPECT_FALSE(hasUsableKey(keysWithStatuses({"FAILED_INACTIVE", "FAILED_EXPIRED"})));
  EXPECT_TRUE(hasUsableKey(keysWithStatuses({"FAILED_EXPIRED", "ACTIVE"})));
  EXPECT_TRUE(hasUsableKey(keysWithStatuses({"failed_inactive"})));
}

}  // namespace
}  // namespace authops_test
