// The synchronisation mode from the policy the host's core service serves.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "HostCoreService.h"
#include "PolicySource.h"
#include "UserDataTestSupport.h"
#include "authprovider/UserDataControl.h"
#include "platform/settings.h"

namespace {

using namespace vyr::zph::authprovider;
using vyr::zph::user::SyncMode;

class PolicyMode : public HostCoreService {
 protected:
  // Each call replaces the whole file, so nothing carries over from an earlier case. The stream is
  // a temporary that flushes and closes at the end of the statement, so the file is complete when
  // this returns.
  static void writePolicies(const std::string& elements) {
    zph::platform::root_subdir("host");
    std::ofstream(zph::host::PolicySource::file_path())
        << "<?xml version=\"1.0\"?><policies>" << elements << "</policies>";
  }
  static std::string element(const char* name, const char* value) {
    // A null value drops the element altogether, which is how a case expresses an absent policy
    // rather than an empty one.
    if (value == nullptr) return "";
    return std::string("<") + name + ">" + value + "</" + name + ">";
  }
};

// Pre-authentication sync is decided first: false gives Sync_None whatever the other value is.
// Otherwise offline authentication set to false gives Sync_Forced, and the rest is Sync_Optional.
// An absent element counts as true and letter case is ignored, so {absent, "False"} is forced.
TEST_F(PolicyMode, FromTheTwoPolicyValues) {
  struct Case {
    const char* preauthSync;  // null: absent
    const char* offlineAuth;
    SyncMode mode;
  } cases[] = {
      {nullptr, nullptr, vyr::zph::user::Sync_Optional},
      {"true", "true", vyr::zph::user::Sync_Optional},
      {"false", "false", vyr::zph::user::Sync_None},
      {"FALSE", nullptr, vyr::zph::user::Sync_None},
      {"true", "false", vyr::zph::user::Sync_Forced},
      {nullptr, "False", vyr::zph::user::Sync_Forced},
      {"true", "TRUE", vyr::zph::user::Sync_Optional},
  };
  for (const Case& c : cases) {
    writePolicies(element("attempt_preauth_sync", c.preauthSync) +
                  element("allow_offline_auth", c.offlineAuth));
    EXPECT_EQ(UserDataControl::userDataSyncMode(), c.mode)
        << (c.preauthSync ? c.preauthSync : "-") << " " << (c.offlineAuth ? c.offlineAuth : "-");
  }
}

// With both values false the mode is Sync_None, not Sync_Forced, so the user stored beforehand is
// enough for the load to succeed and no notice appears.
TEST_F(PolicyMode, WithoutPreauthSyncALoadByPolicyStaysLocal) {
  writePolicies(element("attempt_preauth_sync", "false") + element("allow_offline_auth", "false"));
  vyr::zph::user::User user;
  user.DirectoryId = u"{0000000A-0000-0000-0000-000000000001}";
  user.SamAccountName = u"jdoe";
  user.UserInternalNetBiosServerID = u"CORP";
  storeUser(user);
  UserDataControl control;
  NoticeUi ui;
  EXPECT_EQ(control.loadUserData(UserDataControl::kLoadByPolicy, UserHint(Hint_Name, u"CORP\\jdoe"),
                                 false, &ui),
            0);
  EXPECT_TRUE(control.isUserLoaded());
  EXPECT_EQ(ui.shown, 0);
  EXPECT_FALSE(control.wasSyncWarningShown());
}

}  // namespace
