// The policy reader against the host's own core service, which serves the policy file under
// the root.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "HostCoreService.h"
#include "PolicySource.h"
#include "base/Policy.h"
#include "platform/settings.h"

namespace {

using vyr::zph::base::Policy;

class HostPolicies : public HostCoreService {
 protected:
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before a
  // test goes on to read it.
  static void writePolicies(const std::string& text) {
    zph::platform::root_subdir("host");
    std::ofstream(zph::host::PolicySource::file_path()) << text;
  }
};

// Mixes settings the file names with settings it leaves out: enable_authentication and
// password_invalidate_attempts are not in the file, so true and 5 are the defaults. FALSE in
// capitals must still read as false.
TEST_F(HostPolicies, TheFileOverridesTheDefaults) {
  writePolicies(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policies>\n"
      "  <enable_auth_on_file_access>true</enable_auth_on_file_access>\n"
      "  <enable_lock>FALSE</enable_lock>\n"
      "  <password_minimum_length>10</password_minimum_length>\n"
      "  <authentication_message>Welcome</authentication_message>\n"
      "</policies>\n");
  Policy policy;
  // The expected values run true, false, true from a start of false, so each getBool has to write
  // flag to pass.
  bool flag = false;
  EXPECT_TRUE(policy.getBool(QL_string(u"enable_auth_on_file_access"), &flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(policy.getBool(QL_string(u"enable_lock"), &flag));
  EXPECT_FALSE(flag);
  EXPECT_TRUE(policy.getBool(QL_string(u"enable_authentication"), &flag));
  EXPECT_TRUE(flag);
  int number = 0;
  EXPECT_TRUE(policy.getInt(QL_string(u"password_minimum_length"), &number));
  EXPECT_EQ(number, 10);
  EXPECT_TRUE(policy.getInt(QL_string(u"password_invalidate_attempts"), &number));
  EXPECT_EQ(number, 5);
  QL_string text;
  EXPECT_TRUE(policy.getString(QL_string(u"authentication_message"), text));
  EXPECT_TRUE(text.equals(u"Welcome"));
}

// Leaving out enable_auth_on_file_access makes getBool return false, unlike sync_intervals, which
// is also left out but still answers its default of 120.
TEST_F(HostPolicies, AFileWithoutFileAccessDropsItAndTheDefaultsStand) {
  writePolicies("<?xml version=\"1.0\"?><policies><enable_lock>true</enable_lock></policies>");
  Policy policy;
  // Starts as true to show that a failed lookup leaves the caller's variable alone.
  bool flag = true;
  EXPECT_FALSE(policy.getBool(QL_string(u"enable_auth_on_file_access"), &flag));
  EXPECT_TRUE(flag);
  int number = 0;
  EXPECT_TRUE(policy.getInt(QL_string(u"sync_intervals"), &number));
  EXPECT_EQ(number, 120);
}

}  // namespace
