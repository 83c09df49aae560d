// zph-host start [--system]: the host stand-in loads the provider and prints what start
// answered, the configuration document first, as UTF-8.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "unit/platform_system/fresh_root.h"

namespace {

std::string configuration(bool user) {
  std::string text =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n"
      "  <configuration>\r\n"
      "    <keys>\r\n"
      "      <provider_id>ZPH Auth Provider</provider_id>\r\n"
      "    </keys>\r\n"
      "    <description>\r\n"
      "    </description>\r\n"
      "    <notifications>\r\n"
      "      <notify when=\"screen_saver_activated\" type=\"synchronous\"></notify>\r\n"
      "      <notify when=\"user_logon\" type=\"synchronous\"></notify>\r\n"
      "      <notify when=\"user_logoff\" type=\"synchronous\"></notify>\r\n"
      "      <notify when=\"screen_unlock\" type=\"synchronous\"></notify>\r\n"
      "      <notify when=\"sync_user_data\" type=\"synchronous\"></notify>\r\n"
      "      <notify when=\"screen_lock\" type=\"synchronous\"></notify>\r\n";
  if (user) text += "      <notify when=\"key_enumeration\" type=\"synchronous\"></notify>\r\n";
  return text + "    </notifications>\r\n  </configuration>\r\n";
}

class HostStart : public FreshRoot {
 protected:
  // The host's whole output for the arguments, with no further steps.
  std::string run(const std::string& arguments, int* status) {
    // Without LeakSanitizer's TLS walk, which gcc 12's runtime can fault in on the dynamic
    // TLS of the provider's libraries (as DemoWorldFixture.h says); the heap is still checked.
    const std::string command = "ZPH_ROOT='" + root_ + "' LSAN_OPTIONS=use_tls=0 '" +
                                ZPH_HOST_BINARY + "' " + arguments + " < /dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (size_t n; pipe != nullptr && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
      output.append(buffer, n);
    *status = pipe == nullptr ? -1 : pclose(pipe);
    return output;
  }
};

TEST_F(HostStart, PrintsTheConfigurationOfAUserAndOfTheSystemInstance) {
  for (bool system : {false, true}) {
    int status = 0;
    const std::string output = run(system ? "start --system" : "start", &status);
    EXPECT_EQ(status, 0) << output;
    const std::string started = "start: start answered 0x00000000\n";
    ASSERT_EQ(output.compare(0, started.size(), started), 0) << output;
    EXPECT_EQ(output.compare(started.size(), configuration(!system).size(), configuration(!system)),
              0)
        << output;
    EXPECT_NE(output.find("<provider_name>ZPH Auth Provider</provider_name>"), std::string::npos)
        << output;
  }
}

}  // namespace
