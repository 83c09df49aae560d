// The active user's data control on a real database: loading by each hint, failed loads,
// the Windows logon user, the token rows, key assignments, recovery counters and storing.
#include "authprovider/UserDataControl.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "UserDataTestSupport.h"
#include "base/ComputerName.h"
#include "base/Exceptions.h"
#include "clients/JX_key_id.h"
#include "framework/QL_guid.h"
#include "platform/settings.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"

namespace {

using namespace vyr::zph::authprovider;
using vyr::zph::base::ExceptionStack;
using vyr::zph::user::User;

constexpr const char16_t* kDoe = u"{D0E00000-0000-0000-0000-000000000001}";
constexpr const char16_t* kRoe = u"{D0E00000-0000-0000-0000-000000000002}";
constexpr int kLocal = UserDataControl::kLoadLocal;

uint32_t codeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ExceptionStack& e) {
    return e.getErrorCode();
  }
  return 0;
}

JX_key_id keyId(const char16_t* text) {
  const QL_guid guid(text);
  return JX_key_id(guid.get_guid(), u"ZPH Auth Provider", u"1");
}

class Control : public UserDataFixture {
 protected:
  void SetUp() override {
    UserDataFixture::SetUp();
    User doe = makeUser(kDoe, u"jdoe");
    addTokens(doe, 100);
    storeUser(doe);
    storeUser(makeUser(kRoe, u"rroe"));
  }
  // Loads CORP\jdoe locally.
  void loadDoe(UserDataControl& control) {
    ASSERT_EQ(control.loadUserData(kLocal, UserHint(Hint_Name, u"CORP\\jdoe"), false, nullptr), 0);
  }
};

TEST_F(Control, LoadsByEveryHintType) {
  const UserHint hints[] = {
      {Hint_Name, u"CORP\\jdoe"},
      {Hint_UserDN, u"CN=jdoe,OU=Staff,DC=corp,DC=example"},
      {Hint_UUID, kDoe},
      {Hint_Email, u"jdoe@corp.example"},
  };
  for (const UserHint& hint : hints) {
    UserDataControl control;
    NoticeUi ui;
    ASSERT_EQ(control.loadUserData(kLocal, hint, false, &ui), 0) << hint.type;
    EXPECT_TRUE(control.isUserLoaded());
    std::u16string id;
    EXPECT_TRUE(control.getUserDirectoryId(id));
    EXPECT_EQ(id, kDoe);
    // A local load never puts up the synchronise notice.
    EXPECT_EQ(ui.shown, 0);
    EXPECT_FALSE(control.wasSyncWarningShown());
    EXPECT_EQ(control.getHint().value, hint.value);
  }
  EXPECT_TRUE(traced(u"Doing loadUserData(Sync_None) for user CORP\\jdoe, reset_user is false\n"));
}

TEST_F(Control, TextsForHintsAndMatching) {
  UserDataControl control;
  loadDoe(control);
  struct Case {
    int type;
    std::u16string expected;
  } cases[] = {
      {Hint_Name, u"CORP\\jdoe"}, {Hint_UserDN, u"CN=jdoe,OU=Staff,DC=corp,DC=example"},
      {Hint_UUID, kDoe},          {Hint_Email, u"unchanged"},
      {7, u"unchanged"},
  };
  for (const Case& c : cases) {
    std::u16string out = u"unchanged";
    control.getActiveUser(c.type, out);
    EXPECT_EQ(out, c.expected) << c.type;
  }
  std::u16string netbios;
  control.getUserInternalNetBiosServerID(netbios);
  EXPECT_EQ(netbios, u"CORP");

  EXPECT_TRUE(control.matchesHint(UserHint(Hint_Name, u"CORP\\jdoe")));
  EXPECT_FALSE(control.matchesHint(UserHint(Hint_Name, u"corp\\jdoe")));
  EXPECT_TRUE(control.matchesHint(UserHint(Hint_UUID, kDoe)));
  // No text is given for a mail hint, so it never matches a loaded user.
  EXPECT_FALSE(control.matchesHint(UserHint(Hint_Email, u"jdoe@corp.example")));

  // Without a user, the stored hint is compared.
  UserDataControl empty;
  EXPECT_FALSE(empty.matchesHint(UserHint(Hint_Name, u"")));
  EXPECT_NE(empty.loadUserData(kLocal, UserHint(Hint_Email, u"nobody@x"), false, nullptr), 0);
  EXPECT_TRUE(empty.matchesHint(UserHint(Hint_Email, u"nobody@x")));
  EXPECT_FALSE(empty.matchesHint(UserHint(Hint_Name, u"nobody@x")));
  EXPECT_FALSE(empty.matchesHint(UserHint(Hint_Email, u"Nobody@x")));
}

TEST_F(Control, AFailedLoadKeepsOrDropsThePreviousUser) {
  UserDataControl control;
  loadDoe(control);
  EXPECT_EQ(control.loadUserData(kLocal, UserHint(Hint_Name, u"CORP\\nobody"), false, nullptr),
            static_cast<int>(vyr::zph::user::NoSuchUser::kCode));
  EXPECT_TRUE(traced(u"loadUserData failed with NoSuchUser error 9800 ("));
  std::u16string id;
  ASSERT_TRUE(control.getUserDirectoryId(id));
  EXPECT_EQ(id, kDoe);
  // The hint is already replaced.
  EXPECT_EQ(control.getHint().value, u"CORP\\nobody");
  // The reload asks for the replaced hint.
  EXPECT_EQ(control.reloadUserData(kLocal, false, nullptr), 9800);

  EXPECT_EQ(control.loadUserData(kLocal, UserHint(Hint_Name, u"CORP\\nobody"), true, nullptr),
            9800);
  EXPECT_FALSE(control.isUserLoaded());
  id = u"unchanged";
  EXPECT_FALSE(control.getUserDirectoryId(id));
  EXPECT_EQ(id, u"unchanged");
}

TEST_F(Control, ReloadWithoutAHintValueFails) {
  UserDataControl control;
  NoticeUi ui;
  EXPECT_EQ(control.reloadUserData(UserDataControl::kLoadForced, false, &ui), 9802);
  EXPECT_EQ(ui.shown, 0);
  EXPECT_TRUE(traced(u"No username supplied with hint type Hint_Name. Fail.\n"));
  // With a value it loads again.
  loadDoe(control);
  EXPECT_EQ(control.reloadUserData(kLocal, true, nullptr), 0);
  EXPECT_TRUE(control.isUserLoaded());
}

TEST_F(Control, LoadTypesChooseTheMode) {
  // Without a core service the policy gives its defaults, so by policy is Sync_Optional.
  struct Case {
    int loadType;
    const char16_t* mode;
    bool notice;
  } cases[] = {{1, u"Sync_None", false},  {2, u"Sync_Optional", true}, {3, u"Sync_Optional", true},
               {4, u"Sync_Forced", true}, {0, u"Sync_None", false},    {9, u"Sync_None", false}};
  for (const Case& c : cases) {
    UserDataControl control;
    NoticeUi ui;
    const std::u16string user = u"CORP\\type" + std::u16string(1, u'0' + c.loadType);
    control.loadUserData(c.loadType, UserHint(Hint_Name, user), false, &ui);
    EXPECT_TRUE(traced(u"Doing loadUserData(" + std::u16string(c.mode) + u") for user " + user))
        << c.loadType;
    EXPECT_EQ(ui.shown, c.notice ? 1 : 0) << c.loadType;
    EXPECT_EQ(ui.ended, c.notice ? 1 : 0) << c.loadType;
    EXPECT_EQ(control.wasSyncWarningShown(), c.notice) << c.loadType;
    if (c.notice) {
      EXPECT_TRUE(traced(u"Showing synchroniseWarning (" + std::u16string(c.mode) + u")\n"));
    }
  }
}

class WindowsLogon : public Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    zph::platform::set_setting("computer_name", "WS01");
    zph::platform::set_setting("dns_domain", "corp.example");
  }
  void TearDown() override {
    vyr::zph::base::setComputerNameQuery(nullptr);
    for (const char* name : {"computer_name", "dns_domain", "user_name", "domain_name"})
      zph::platform::clear_setting(name);
    Control::TearDown();
  }
  static void logOn(const char* domain, const char* user) {
    zph::platform::set_setting("domain_name", domain);
    zph::platform::set_setting("user_name", user);
  }
};

TEST_F(WindowsLogon, OnlyADomainAccountOfTheSameNameIsTheLogonUser) {
  struct Case {
    const char* domain;
    const char* user;
    bool logonUser;
  } cases[] = {
      {"corp", "JDOE", true},
      {"CORP", "jdoe", true},
      {"CORP", "jdoe2", false},
      {"OTHER", "jdoe", false},
      // A local account is never the Windows logon user, even with the user's names.
      {"WS01", "jdoe", false},
      {"ws01.corp.example", "jdoe", false},
  };
  for (const Case& c : cases) {
    logOn(c.domain, c.user);
    UserDataControl control;
    loadDoe(control);
    EXPECT_EQ(control.isWindowsLogonUser(), c.logonUser) << c.domain << "\\" << c.user;
  }
}

// The Windows account and the logon name are compared by each character's upper case.
TEST_F(WindowsLogon, NamesBeyondAsciiMatchByTheirUpperCase) {
  struct Case {
    std::u16string stored;    // the user's account name
    const char* windowsUser;  // UTF-8
    bool logonUser;
  } cases[] = {
      {u"\u00E4lice", "\xC3\x84LICE", true},  // älice, ÄLICE
      {u"\u00C4LICE", "\xC3\xA4lice", true},  // ÄLICE, älice
      {u"\u03C3\u03BF\u03C6\u03AF\u03B1", "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x8A\xCE\x91",
       true},  // σοφία, ΣΟΦΊΑ
      {u"\u0438\u0432\u0430\u043D", "\xD0\x98\xD0\x92\xD0\x90\xD0\x9D", true},  // иван, ИВАН
      {u"\u00E4lice", "ALICE", false},
      {u"\u0432\u0430\u043D", "BAH", false},  // Cyrillic вАН against Latin BAH
      {u"\u212Aate", "kate", false},          // the Kelvin sign is its own upper case
      {u"stra\u00DFe", "STRASSE", false},
  };
  char16_t last = u'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windowsUser);
    const std::u16string id =
        u"{D0E00000-0000-0000-0000-00000000000" + std::u16string(1, last++) + u"}";
    storeUser(makeUser(id, c.stored));
    logOn("CORP", c.windowsUser);
    UserDataControl control;
    ASSERT_EQ(control.loadUserData(kLocal, UserHint(Hint_UUID, id), false, nullptr), 0);
    EXPECT_EQ(control.isWindowsLogonUser(), c.logonUser);
  }
}

TEST_F(WindowsLogon, AFailingComputerNameCheckIsNotADomainAccount) {
  logOn("CORP", "jdoe");
  vyr::zph::base::setComputerNameQuery([](COMPUTER_NAME_FORMAT, LPWSTR, LPDWORD) -> BOOL {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  });
  UserDataControl control;
  EXPECT_EQ(control.loadUserData(kLocal, UserHint(Hint_Name, u"CORP\\jdoe"), false, nullptr), 0);
  EXPECT_TRUE(control.isUserLoaded());
  EXPECT_FALSE(control.isWindowsLogonUser());
  EXPECT_TRUE(traced(u"treating CORP\\jdoe as not a domain account.\n"));
}

TEST_F(WindowsLogon, TheFlagFollowsTheUserItWasFoundFor) {
  logOn("CORP", "jdoe");
  UserDataControl control;
  loadDoe(control);
  ASSERT_TRUE(control.isWindowsLogonUser());
  // Reloading the same user keeps it, also when the check no longer matches.
  logOn("CORP", "someone");
  loadDoe(control);
  EXPECT_TRUE(control.isWindowsLogonUser());
  // Another user loaded into the same control is not the logon user.
  ASSERT_EQ(control.loadUserData(kLocal, UserHint(Hint_UUID, kRoe), false, nullptr), 0);
  EXPECT_FALSE(control.isWindowsLogonUser());
  // Nor is anybody after the user was dropped.
  logOn("CORP", "jdoe");
  loadDoe(control);
  ASSERT_TRUE(control.isWindowsLogonUser());
  EXPECT_NE(control.loadUserData(kLocal, UserHint(Hint_UUID, u"{none}"), true, nullptr), 0);
  EXPECT_FALSE(control.isWindowsLogonUser());
}

TEST_F(Control, RowsOfTheLoadedUser) {
  UserDataControl control;
  loadDoe(control);
  EXPECT_TRUE(control.anyCredentialAssigned());
  EXPECT_TRUE(control.isPasswordAssigned());
  EXPECT_TRUE(control.isScPkiAssigned());
  EXPECT_FALSE(control.isOsAssigned());

  EXPECT_EQ(control.getPasswordEnvelope(), "password envelope 100");
  EXPECT_EQ(control.getPasswordAuthData(), "password keys");
  EXPECT_EQ(control.getPasswordAutoId(), 101);
  EXPECT_EQ(control.getPasswordState(), 1);
  control.setPasswordFailedAttempts(4);
  control.incrementPasswordFailedAttempts();
  EXPECT_EQ(control.getPasswordFailedAttempts(), 5);
  control.setPasswordState(6);
  EXPECT_EQ(control.getPasswordState(), 6);
  control.setPasswordEnvelope("new envelope");
  EXPECT_EQ(control.getPasswordEnvelope(), "new envelope");

  EXPECT_EQ(control.getScPkiEnvelope(), "card envelope");
  EXPECT_EQ(control.getScPkiAuthData(), "card keys");
  EXPECT_EQ(control.getScPkiRecoveryAuthData(), "card recovery keys");
  EXPECT_EQ(control.getScPkiRecoveryEnvelope(), recoveryRecord(1, 2));
  EXPECT_EQ(control.getScPkiAutoId(), 102);
  EXPECT_EQ(control.getScPkiState(), 3);
  control.setScPkiState(5);
  EXPECT_EQ(control.getScPkiState(), 5);
  control.setScPkiFailedAttempts(1);
  control.incrementScPkiFailedAttempts();
  EXPECT_EQ(control.getScPkiFailedAttempts(), 2);
  // The largest count (what a stored count beyond the int range reads as) does not wrap.
  control.setPasswordFailedAttempts(INT_MAX);
  control.incrementPasswordFailedAttempts();
  EXPECT_EQ(control.getPasswordFailedAttempts(), INT_MAX);
  control.setScPkiFailedAttempts(INT_MAX);
  control.incrementScPkiFailedAttempts();
  EXPECT_EQ(control.getScPkiFailedAttempts(), INT_MAX);
  // A negative count is damage: counting on from it gives the largest, not a fresh start.
  for (const int damaged : {-1, INT_MIN}) {
    control.setPasswordFailedAttempts(damaged);
    control.incrementPasswordFailedAttempts();
    EXPECT_EQ(control.getPasswordFailedAttempts(), INT_MAX) << damaged;
    control.setScPkiFailedAttempts(damaged);
    control.incrementScPkiFailedAttempts();
    EXPECT_EQ(control.getScPkiFailedAttempts(), INT_MAX) << damaged;
  }
  control.setPasswordFailedAttempts(5);
  control.setScPkiFailedAttempts(2);
  control.setScPkiEnvelope("other card envelope");
  EXPECT_EQ(control.getScPkiEnvelope(), "other card envelope");
  EXPECT_TRUE(control.getScPkiCertCrl());
  EXPECT_EQ(control.getScPkiCertData(), "DER of 100");

  // Copies share the user: a change through one is seen through the other.
  UserDataControl copy(control);
  copy.incrementPasswordFailedAttempts();
  EXPECT_EQ(control.getPasswordFailedAttempts(), 6);
  const UserDataControl& same = copy;  // a self-assignment the compiler does not flag
  copy = same;
  EXPECT_TRUE(copy.isUserLoaded());
  UserDataControl assigned;
  assigned.setUserChosen(true);
  assigned = control;
  EXPECT_FALSE(assigned.isUserChosen());
  EXPECT_EQ(assigned.getHint().value, u"CORP\\jdoe");
  EXPECT_EQ(assigned.getScPkiAutoId(), 102);
}

TEST_F(Control, WithoutAUserOrRowEveryRowOperationIsInert) {
  UserDataControl none;
  UserDataControl bare;
  ASSERT_EQ(bare.loadUserData(kLocal, UserHint(Hint_UUID, kRoe), false, nullptr), 0);
  for (UserDataControl* control : {&none, &bare}) {
    EXPECT_FALSE(control->anyCredentialAssigned());
    EXPECT_FALSE(control->isPasswordAssigned());
    EXPECT_FALSE(control->isScPkiAssigned());
    EXPECT_FALSE(control->isOsAssigned());
    control->setPasswordEnvelope("x");
    control->setPasswordFailedAttempts(3);
    control->incrementPasswordFailedAttempts();
    control->setPasswordState(2);
    control->setPasswordUserAction(1);
    control->setScPkiEnvelope("x");
    control->setScPkiRecoveryEnvelope("x");
    control->setScPkiFailedAttempts(3);
    control->incrementScPkiFailedAttempts();
    control->setScPkiState(2);
    control->setScPkiUserAction(1);
    control->setSCRecoveryPasswordFailedAttempts(3);
    control->incrementSCRecoveryPasswordFailedAttempts();
    control->setSCRecoveryPasswordUsedAttempts(3);
    control->incrementSCRecoveryPasswordUsedAttempts();
    EXPECT_EQ(control->getPasswordEnvelope(), "");
    EXPECT_EQ(control->getPasswordAuthData(), "");
    EXPECT_EQ(control->getPasswordAutoId(), 0);
    EXPECT_EQ(control->getPasswordFailedAttempts(), 0);
    EXPECT_EQ(control->getPasswordState(), 0);
    EXPECT_EQ(control->getPasswordUserAction(), 0);
    EXPECT_EQ(control->getScPkiEnvelope(), "");
    EXPECT_EQ(control->getScPkiAuthData(), "");
    EXPECT_EQ(control->getScPkiRecoveryAuthData(), "");
    EXPECT_EQ(control->getScPkiRecoveryEnvelope(), "");
    EXPECT_EQ(control->getScPkiAutoId(), 0);
    EXPECT_EQ(control->getScPkiFailedAttempts(), 0);
    EXPECT_EQ(control->getScPkiState(), 0);
    EXPECT_EQ(control->getScPkiUserAction(), 0);
    EXPECT_EQ(control->getSCRecoveryPasswordFailedAttempts(), 0u);
    EXPECT_EQ(control->getSCRecoveryPasswordUsedAttempts(), 0u);
    EXPECT_FALSE(control->loadScPkiCertificate());
    EXPECT_FALSE(control->getScPkiCertCrl());
    EXPECT_EQ(control->getScPkiCertData(), "");
    EXPECT_EQ(control->getOsToken().AutoID, 0);
    EXPECT_TRUE(control->getOsToken().DirectoryId.empty());
    // Setting a user action without a row stores nothing.
    EXPECT_FALSE(control->isUnsynchronised());
    EXPECT_FALSE(control->isTokenAssignedForKey(keyId(kKeyA), 1));
  }
  // Queries that need a user say so instead of reading nothing.
  EXPECT_EQ(codeOf([&] { none.getKeyAssignmentCount(); }), 9003u);
  EXPECT_EQ(codeOf([&] { none.getKeyAssignment(0); }), 9003u);
  EXPECT_EQ(codeOf([&] { none.getKeyAssignments(kKeyA); }), 9003u);
  EXPECT_EQ(codeOf([&] { none.getTokenKeyAssignmentCount(1); }), 9003u);
  EXPECT_EQ(codeOf([&] { none.updateTStamp(); }), 9003u);
  // Storing without a user does nothing.
  none.storeUserData(nullptr, true);
  EXPECT_FALSE(none.isUnsynchronised());
}

TEST_F(Control, KeyAssignments) {
  UserDataControl control;
  loadDoe(control);
  ASSERT_EQ(control.getKeyAssignmentCount(), 4u);
  // In KeyGUID order; the assignment outlives a reload of the control.
  auto first = control.getKeyAssignment(0);
  auto last = control.getKeyAssignment(3);
  EXPECT_EQ(first->KeyGUID, kKeyA);
  EXPECT_EQ(last->KeyGUID, kKeyC);
  EXPECT_EQ(codeOf([&] { control.getKeyAssignment(4); }), 9002u);
  ASSERT_EQ(control.loadUserData(kLocal, UserHint(Hint_UUID, kRoe), false, nullptr), 0);
  EXPECT_EQ(first->KeyGUID, kKeyA);
  EXPECT_EQ(control.getKeyAssignmentCount(), 0u);
  loadDoe(control);

  EXPECT_EQ(control.getKeyAssignments(kKeyA).size(), 2u);
  EXPECT_EQ(codeOf([&] { control.getKeyAssignments(u"{00000000-0000-0000-0000-000000000009}"); }),
            vyr::zph::user::NoSuchKeyAssignment::kCode);
  EXPECT_EQ(control.getTokenKeyAssignmentCount(1), 1);
  EXPECT_EQ(control.getTokenKeyAssignmentCount(2), 2);
  EXPECT_EQ(control.getTokenKeyAssignmentCount(3), 1);

  struct Case {
    const char16_t* key;
    int tokenType;
    bool assigned;
  } cases[] = {
      {kKeyA, 1, true},
      {kKeyA, 2, true},
      {kKeyA, 3, false},
      {kKeyB, 3, true},
      {kKeyB, 1, false},
      {kKeyC, 2, true},
      {u"{00000000-0000-0000-0000-000000000009}", 1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(control.isTokenAssignedForKey(keyId(c.key), c.tokenType), c.assigned)
        << std::string(c.key, c.key + 9) << " " << c.tokenType;
  // The key id's GUID is compared in its braced upper-case text.
  EXPECT_TRUE(control.isTokenAssignedForKey(keyId(u"{0a0a0a0a-1111-2222-3333-444455556666}"), 1));
  EXPECT_TRUE(control.anyCredentialAssignedForKey(keyId(kKeyA)));
  EXPECT_TRUE(control.anyCredentialAssignedForKey(keyId(kKeyC)));
  // The OS token does not count.
  EXPECT_FALSE(control.anyCredentialAssignedForKey(keyId(kKeyB)));
}

TEST_F(Control, RecoveryCountersLiveInTheRecoveryRecord) {
  zph::platform::FakeClock& clock = *clock_;
  UserDataControl control;
  loadDoe(control);
  EXPECT_EQ(control.getSCRecoveryPasswordFailedAttempts(), 1u);
  EXPECT_EQ(control.getSCRecoveryPasswordUsedAttempts(), 2u);
  clock.advance(5000);
  control.setSCRecoveryPasswordFailedAttempts(7);
  control.incrementSCRecoveryPasswordFailedAttempts();
  control.incrementSCRecoveryPasswordUsedAttempts();
  EXPECT_EQ(control.getSCRecoveryPasswordFailedAttempts(), 8u);
  EXPECT_EQ(control.getSCRecoveryPasswordUsedAttempts(), 3u);
  control.setSCRecoveryPasswordUsedAttempts(0);
  EXPECT_EQ(control.getSCRecoveryPasswordUsedAttempts(), 0u);
  // Every other field of the record stays as it was.
  com::varnok::zph::protocolBuffers::SmartcardRecoveryData message;
  ASSERT_TRUE(message.ParseFromString(control.getScPkiRecoveryEnvelope()));
  EXPECT_EQ(message.warndays(), 7);
  EXPECT_EQ(message.expattempts(), 5);
  EXPECT_EQ(message.authdata().wrappedpkey(), std::string(48, 'k'));
  // The user's time stamp moved; nothing was written to the database.
  std::u16string id;
  control.getUserDirectoryId(id);
  EXPECT_EQ(loadStoredUser(id)->smartcards.at(0).RecoveryData, recoveryRecord(1, 2));
  EXPECT_FALSE(control.isUnsynchronised());
}

// Counting on never wraps a recovery counter back to a fresh set of attempts. The failed
// count is held to a signed limit: it stops at the largest int, and a negative one (damage)
// goes there. The used count is compared unsigned: it stops at the largest unsigned count.
TEST_F(Control, RecoveryCountersStopAtTheirLargest) {
  UserDataControl control;
  loadDoe(control);
  const struct {
    int failed;
    uint32_t failedAfter;
    int used;
    uint32_t usedAfter;
  } cases[] = {
      {INT_MAX - 1, INT_MAX, INT_MAX - 1, INT_MAX},
      {INT_MAX, INT_MAX, INT_MAX, 0x80000000u},
      {-1, INT_MAX, -2, UINT32_MAX},
      {INT_MIN, INT_MAX, -1, UINT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failed) + " " + std::to_string(c.used));
    control.setSCRecoveryPasswordFailedAttempts(c.failed);
    control.incrementSCRecoveryPasswordFailedAttempts();
    EXPECT_EQ(control.getSCRecoveryPasswordFailedAttempts(), c.failedAfter);
    control.setSCRecoveryPasswordUsedAttempts(c.used);
    control.incrementSCRecoveryPasswordUsedAttempts();
    EXPECT_EQ(control.getSCRecoveryPasswordUsedAttempts(), c.usedAfter);
  }
}

TEST_F(Control, RecoveryCountersRefuseARecordThatDoesNotParse) {
  UserDataControl control;
  loadDoe(control);
  const std::string broken = recoveryRecord(1, 2).substr(0, 20);
  control.setScPkiRecoveryEnvelope(broken);
  EXPECT_EQ(codeOf([&] { control.getSCRecoveryPasswordFailedAttempts(); }), 10200u);
  EXPECT_EQ(codeOf([&] { control.incrementSCRecoveryPasswordUsedAttempts(); }), 10200u);
  EXPECT_EQ(codeOf([&] { control.setSCRecoveryPasswordFailedAttempts(0); }), 10200u);
  // Nothing was written over the record.
  EXPECT_EQ(control.getScPkiRecoveryEnvelope(), broken);
  // A record whose password part was never set cannot be written back.
  com::varnok::zph::protocolBuffers::SmartcardRecoveryData noChange;
  noChange.ParseFromString(recoveryRecord(1, 2));
  noChange.mutable_authdata()->set_lastchangeddatetime(0);
  control.setScPkiRecoveryEnvelope(noChange.SerializeAsString());
  EXPECT_EQ(control.getSCRecoveryPasswordUsedAttempts(), 2u);
  EXPECT_EQ(codeOf([&] { control.incrementSCRecoveryPasswordUsedAttempts(); }), 9003u);
}

TEST_F(Control, StoringKeepsChangesAndMarksTheUserUnsynchronised) {
  UserDataControl control;
  loadDoe(control);
  control.setPasswordFailedAttempts(3);
  control.incrementSCRecoveryPasswordFailedAttempts();
  control.storeUserData(nullptr, false);
  EXPECT_TRUE(control.isUnsynchronised());
  EXPECT_TRUE(traced(u"storeUserData exiting without throwing.\n"));
  auto stored = loadStoredUser(kDoe);
  EXPECT_EQ(stored->passwords.at(0).FailedAttempts, 3);
  EXPECT_EQ(stored->smartcards.at(0).RecoveryData, recoveryRecord(2, 2));

  // Setting the user action stores at once.
  control.setPasswordUserAction(1);
  control.setScPkiUserAction(1);
  EXPECT_EQ(loadStoredUser(kDoe)->passwords.at(0).UserAction, 1);
  EXPECT_EQ(loadStoredUser(kDoe)->smartcards.at(0).UserAction, 1);

  // A store with reload loads again from the server (Sync_Optional) and shows the notice.
  NoticeUi ui;
  control.storeUserData(&ui, true);
  EXPECT_TRUE(traced(u"Doing loadUserData(Sync_Optional) for user CORP\\jdoe"));
  EXPECT_EQ(ui.shown, 1);
  EXPECT_EQ(ui.ended, 1);
  EXPECT_TRUE(control.isUserLoaded());
}

TEST_F(Control, ACertificateReadTakesTheRowAsItIsNow) {
  UserDataControl control;
  loadDoe(control);
  EXPECT_EQ(control.getScPkiCertData(), "DER of 100");
  User doe = *loadStoredUser(kDoe);
  doe.smartcards.at(0).certificate.CertificateDer = "renewed DER";
  doe.smartcards.at(0).certificate.CRL = false;
  storeUser(doe);
  loadDoe(control);
  EXPECT_EQ(control.getScPkiCertData(), "renewed DER");
  EXPECT_FALSE(control.getScPkiCertCrl());
}

TEST_F(Control, FlagsBelongToEachCopy) {
  UserDataControl control;
  loadDoe(control);
  control.updateTStamp();
  UserDataControl copy(control);
  copy.storeUserData(nullptr, false);
  EXPECT_TRUE(copy.isUnsynchronised());
  EXPECT_FALSE(control.isUnsynchronised());
  copy.setUserChosen(true);
  EXPECT_FALSE(control.isUserChosen());
}

}  // namespace
