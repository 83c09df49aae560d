// The process user's SID and name, account look-ups, the computer's names and the
// broadcast message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/BroadcastNotify.h"
#include "base/ComputerName.h"
#include "base/Exceptions.h"
#include "base/SidHelpers.h"
#include "platform/codepage.h"
#include "platform/identity.h"
#include "platform/localmem.h"
#include "platform/settings.h"
#include "platform/winuser.h"
#include "unit/platform_system/fresh_root.h"

namespace {

using namespace vyr::zph::base;

std::string narrow(const std::u16string& s) { return zph::platform::utf16_to_utf8(s); }

class IdentityHelpers : public FreshRoot {
 protected:
  void TearDown() override {
    for (const char* name :
         {"identity_sid", "user_name", "domain_name", "computer_name", "dns_domain"})
      zph::platform::clear_setting(name);
    setComputerNameQuery(nullptr);
    FreshRoot::TearDown();
  }
};

TEST_F(IdentityHelpers, SidTextRoundTrip) {
  const char* const texts[] = {"S-1-5-18", "S-1-5-21-2716403591-1184829230-3917150022-1500",
                               "S-1-0-0", "S-1-5-21-1-2-3-4294967295"};
  for (const char* text : texts) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(zph::platform::utf8_to_utf16(text).c_str(), &sid)) << text;
    WCHAR* back = QL_sid_to_string(sid);
    ASSERT_NE(back, nullptr) << text;
    EXPECT_EQ(narrow(back), text);
    QL_free(back);
    LocalFree(sid);
  }
  BYTE notASid[8] = {9, 1, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(QL_sid_to_string(notASid), nullptr);
  QL_free(nullptr);
}

TEST_F(IdentityHelpers, ProcessUserSid) {
  zph::platform::set_setting("identity_sid", "S-1-5-21-11-22-33-1001");
  EXPECT_EQ(narrow(QL_get_process_user_sid_string()), "S-1-5-21-11-22-33-1001");
  PSID sid = QL_get_process_user_sid();
  ASSERT_NE(sid, nullptr);
  PSID expected = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-21-11-22-33-1001", &expected));
  EXPECT_TRUE(EqualSid(sid, expected));
  LocalFree(expected);
  QL_free(sid);

  zph::platform::clear_setting("identity_sid");
  EXPECT_EQ(QL_get_process_user_sid_string(), zph::platform::process_identity().sid);
}

TEST_F(IdentityHelpers, UserNameAndAccounts) {
  zph::platform::set_setting("user_name", "alice");
  zph::platform::set_setting("domain_name", "CORP");
  EXPECT_EQ(narrow(QL_get_user_name_sam()), "CORP\\alice");

  ASSERT_TRUE(zph::platform::add_account({u"S-1-5-21-7-8-9-1200", u"CORP", u"bob"}));
  PSID sid = QL_lookup_account_sid(u"corp\\BOB");
  ASSERT_NE(sid, nullptr);
  WCHAR* text = QL_sid_to_string(sid);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(narrow(text), "S-1-5-21-7-8-9-1200");
  QL_free(text);
  QL_free(sid);
  EXPECT_EQ(QL_lookup_account_sid(u"CORP\\nobody"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
}

// A computer-name query that answers from a script and counts its calls.
struct ScriptedQuery {
  static inline std::vector<DWORD> errors;  // one per call; ERROR_SUCCESS answers the name
  static inline std::u16string netbios;
  static inline std::u16string dns;
  static inline int calls = 0;

  static BOOL query(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size) {
    const DWORD error =
        static_cast<size_t>(calls) < errors.size() ? errors[static_cast<size_t>(calls)] : 0;
    ++calls;
    const std::u16string& name = format == ComputerNameNetBIOS ? netbios : dns;
    if (error == ERROR_MORE_DATA || (error == ERROR_SUCCESS && *size <= name.size())) {
      *size = static_cast<DWORD>(name.size() + 1);
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    }
    if (error != ERROR_SUCCESS) {
      SetLastError(error);
      return FALSE;
    }
    name.copy(buffer, name.size());
    buffer[name.size()] = 0;
    *size = static_cast<DWORD>(name.size());
    return TRUE;
  }
  static void reset(std::vector<DWORD> script, std::u16string netbiosName, std::u16string dnsName) {
    errors = std::move(script);
    netbios = std::move(netbiosName);
    dns = std::move(dnsName);
    calls = 0;
    setComputerNameQuery(&ScriptedQuery::query);
  }
};

TEST_F(IdentityHelpers, ComputerNameGrowsItsBufferOnce) {
  ScriptedQuery::reset({}, u"A-RATHER-LONG-COMPUTER-NAME", u"");
  EXPECT_EQ(narrow(getComputerName(ComputerNameNetBIOS)), "A-RATHER-LONG-COMPUTER-NAME");
  EXPECT_EQ(ScriptedQuery::calls, 2);

  ScriptedQuery::reset({ERROR_MORE_DATA, ERROR_MORE_DATA}, u"PC", u"");
  try {
    getComputerName(ComputerNameNetBIOS);
    FAIL() << "no exception";
  } catch (const UnknownError& e) {
    EXPECT_EQ(e.getErrorCode(), 9007u);
    EXPECT_EQ(e.describe(),
              "ComputerName.cpp(78): UnknownError: GetComputerNameExW repeatedly returning "
              "ERROR_MORE_DATA");
  }

  for (const std::vector<DWORD>& script :
       {std::vector<DWORD>{5}, std::vector<DWORD>{ERROR_MORE_DATA, 5}}) {
    ScriptedQuery::reset(script, u"PC", u"");
    try {
      getComputerName(ComputerNameNetBIOS);
      FAIL() << "no exception";
    } catch (const UnknownError& e) {
      EXPECT_EQ(e.describe(),
                "ComputerName.cpp(72): UnknownError: Error 5 getting the computer name");
    }
  }
}

TEST_F(IdentityHelpers, ComputerNameFromThePlatform) {
  zph::platform::set_setting("computer_name", "WORKSTATION-0042-LONG");
  zph::platform::set_setting("dns_domain", "corp.example");
  EXPECT_EQ(narrow(getComputerName(ComputerNameNetBIOS)), "WORKSTATION-0042-LONG");
  EXPECT_EQ(narrow(getComputerName(ComputerNameDnsFullyQualified)),
            "WORKSTATION-0042-LONG.corp.example");
  EXPECT_THROW(getComputerName(static_cast<COMPUTER_NAME_FORMAT>(99)), UnknownError);
}

TEST_F(IdentityHelpers, IsLocalComputer) {
  struct Case {
    const WCHAR* domain;
    bool local;
    int queries;
  } cases[] = {
      {u".", true, 0},      {u"pc-7", true, 1}, {u"PC-7.CORP", true, 2},
      {u"OTHER", false, 2}, {u"", false, 2},
  };
  for (const Case& c : cases) {
    ScriptedQuery::reset({}, u"PC-7", u"pc-7.corp");  // both fit the first buffer
    EXPECT_EQ(isLocalComputer(c.domain), c.local) << narrow(c.domain);
    EXPECT_EQ(ScriptedQuery::calls, c.queries) << narrow(c.domain);
  }
  try {
    isLocalComputer(nullptr);
    FAIL() << "no exception";
  } catch (const InvalidParameter& e) {
    EXPECT_EQ(e.getErrorCode(), 9002u);
    EXPECT_EQ(e.describe(),
              "ComputerName.cpp(100): InvalidParameter: The domain parameter is null");
  }
}

TEST_F(IdentityHelpers, BroadcastIsRegisteredOnceAndPostedWithoutArguments) {
  zph::platform::clear_window_message_records();
  EXPECT_TRUE(QL_broadcast_notify());
  EXPECT_TRUE(QL_broadcast_notify());
  const auto posted = zph::platform::posted_messages();
  ASSERT_EQ(posted.size(), 2u);
  for (const auto& message : posted) {
    EXPECT_EQ(narrow(message.name), "{1E68BE4E-567E-44a3-94F1-81E5ECC28715}");
    EXPECT_EQ(message.message, posted[0].message);
    EXPECT_GE(message.message, 0xC000u);
    EXPECT_EQ(message.wParam, 0u);
    EXPECT_EQ(message.lParam, 0);
  }
  EXPECT_EQ(RegisterWindowMessageW(u"{1E68BE4E-567E-44a3-94F1-81E5ECC28715}"), posted[0].message);
}

}  // namespace
