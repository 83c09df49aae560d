// Audit events through the host's own core service, read back from its audit log.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "AuditLog.h"
#include "audit/AuditEventManager.h"
#include "platform/settings.h"
#include "unit/policy/HostCoreService.h"

namespace {

using vyr::zph::audit::AuditEventManager;
using vyr::zph::audit::kUserEventsTable;

// Adds a fixed account to the host's core service. The base is set up first and torn down last,
// and the settings are cleared because they outlast the fixture object.
class HostAuditLog : public HostCoreService {
 protected:
  void SetUp() override {
    HostCoreService::SetUp();
    zph::platform::set_setting("domain_name", "CORP");
    zph::platform::set_setting("user_name", "alice");
  }
  void TearDown() override {
    zph::platform::clear_setting("domain_name");
    zph::platform::clear_setting("user_name");
    HostCoreService::TearDown();
  }
};

TEST_F(HostAuditLog, EventsReachTheLogWithTheirFields) {
  AuditEventManager manager;
  std::map<std::u16string, std::u16string> logon = {{u"TokenType", u"3"},
                                                    {u"DirectoryId", u"dir-1"}};
  manager.sendEvent(20512, 0, kUserEventsTable, logon);
  // The directory id holds a real tab. The log separates its fields with tabs, so the value must
  // come back as a backslash and a t, or it would read as two fields.
  std::map<std::u16string, std::u16string> change = {
      {u"TokenType", u"1"}, {u"DirectoryId", u"dir\t2"}, {u"ChangeType", u"0"}};
  manager.sendEvent(20516, 1, kUserEventsTable, change);
  std::map<std::u16string, std::u16string> sso = {
      {u"TokenType", u"2"}, {u"DirectoryId", u"d"}, {u"SSO", u"True"}};
  manager.sendEvent(20519, 0, kUserEventsTable, sso);

  // The whole log is compared, so it must hold nothing from before this test, and the three lines
  // must stand in sending order with their fields sorted by name.
  EXPECT_EQ(zph::host::AuditLog::lines(),
            (std::vector<std::string>{
                "event=20512\ttable=ZphUserEvents\tseverity=0\ttime=0\tdomain=CORP\t"
                "DirectoryId=dir-1\tTokenType=3",
                "event=20516\ttable=ZphUserEvents\tseverity=1\ttime=0\tdomain=CORP\t"
                "ChangeType=0\tDirectoryId=dir\\t2\tTokenType=1",
                "event=20519\ttable=ZphUserEvents\tseverity=0\ttime=0\tdomain=CORP\t"
                "DirectoryId=d\tSSO=True\tTokenType=2",
            }));
}

}  // namespace
