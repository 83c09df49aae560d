#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fresh_root.h"
#include "platform/identity.h"
#include "platform/localmem.h"
#include "platform/registry.h"
#include "platform/handles.h"
#include "platform/security.h"
#include "platform/text.h"

namespace {

class Identity : public FreshRoot {
 protected:
  // The token user's SID text, as the system reads it.
  static std::u16string token_sid_text() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token)) return u"";
    DWORD needed = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buffer(needed);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed));
    auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    std::vector<BYTE> copy(GetLengthSid(user->User.Sid));
    EXPECT_TRUE(CopySid(static_cast<DWORD>(copy.size()), copy.data(), user->User.Sid));
    LPWSTR text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(copy.data(), &text));
    std::u16string result = text != nullptr ? text : u"";
    LocalFree(text);
    CloseHandle(token);
    return result;
  }
};

TEST_F(Identity, SidTextRoundTripsAndMalformedTextIsRefused) {
  for (const std::u16string text : {u"S-1-5-18", u"S-1-5-21-2716403591-1184829230-3917150022-1001", u"S-1-0",
                                    u"S-1-0x123456789ABC-1"}) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(text.c_str(), &sid));
    LPWSTR back = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(sid, &back));
    EXPECT_EQ(std::u16string(back), text);
    LocalFree(back);
    LocalFree(sid);
  }
  for (const std::u16string text : {u"", u"S-2-5", u"S-1", u"S-1-5--1", u"S-1-5-4294967296", u"X-1-5-18",
                                    u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
    PSID sid = nullptr;
    EXPECT_FALSE(ConvertStringSidToSidW(text.c_str(), &sid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
  }
}

TEST_F(Identity, TheTokenFollowsTheIdentitySettings) {
  zph::platform::set_setting("identity_sid", "S-1-5-21-1-2-3-1001");
  zph::platform::set_setting("user_name", "alice");
  zph::platform::set_setting("domain_name", "VARNOK");
  zph::platform::set_setting("elevated", "1");
  EXPECT_EQ(token_sid_text(), u"S-1-5-21-1-2-3-1001");
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
  EXPECT_EQ(elevation.TokenIsElevated, 1u);
  CloseHandle(token);

  WCHAR name[64];
  ULONG length = 3;
  EXPECT_FALSE(GetUserNameExW(NameSamCompatible, name, &length));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(length, 13u);
  ASSERT_TRUE(GetUserNameExW(NameSamCompatible, name, &length));
  EXPECT_EQ(std::u16string(name), u"VARNOK\\alice");
  EXPECT_EQ(length, 12u);
}

TEST_F(Identity, AccountNamesAndSidsLookUpBothWays) {
  zph::platform::set_setting("identity_sid", "S-1-5-21-1-2-3-1001");
  zph::platform::set_setting("user_name", "alice");
  zph::platform::set_setting("domain_name", "VARNOK");
  ASSERT_TRUE(zph::platform::add_account({u"S-1-5-21-1-2-3-1002", u"VARNOK", u"bob"}));
  EXPECT_FALSE(zph::platform::add_account({u"not a sid", u"VARNOK", u"eve"}));

  struct Case {
    const WCHAR* name;
    const WCHAR* sid;
    const WCHAR* domain;
  } cases[] = {{u"VARNOK\\bob", u"S-1-5-21-1-2-3-1002", u"VARNOK"},
               {u"varnok\\ALICE", u"S-1-5-21-1-2-3-1001", u"VARNOK"},
               {u"bob", u"S-1-5-21-1-2-3-1002", u"VARNOK"},
               {u"NT AUTHORITY\\SYSTEM", u"S-1-5-18", u"NT AUTHORITY"}};
  for (const Case& c : cases) {
    DWORD sid_size = 0, domain_size = 0;
    SID_NAME_USE use;
    EXPECT_FALSE(LookupAccountNameW(nullptr, c.name, nullptr, &sid_size, nullptr, &domain_size, &use));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> sid(sid_size);
    std::vector<WCHAR> domain(domain_size);
    ASSERT_TRUE(LookupAccountNameW(nullptr, c.name, sid.data(), &sid_size, domain.data(), &domain_size, &use));
    EXPECT_EQ(zph::platform::sid_to_text(sid.data()), c.sid);
    EXPECT_EQ(std::u16string(domain.data()), c.domain);

    WCHAR user[64], dom[64];
    DWORD user_size = 64, dom_size = 64;
    ASSERT_TRUE(LookupAccountSidW(nullptr, sid.data(), user, &user_size, dom, &dom_size, &use));
    std::u16string name = c.name;
    EXPECT_EQ(_wcsicmp(user, name.substr(name.find(u'\\') + 1).c_str()), 0);
  }
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use;
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"VARNOK\\nobody", nullptr, &sid_size, nullptr, &domain_size, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
}

TEST_F(Identity, ASecondIdentityInAnotherProcessHasItsOwnTokenAndCurrentUser) {
  zph::platform::set_setting("identity_sid", "S-1-5-21-1-2-3-1001");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    zph::platform::set_setting("identity_sid", "S-1-5-21-1-2-3-1002");
    bool ok = token_sid_text() == u"S-1-5-21-1-2-3-1002";
    HKEY key = nullptr;
    DWORD one = 1;
    ok = ok && RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Mine", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                               nullptr) == ERROR_SUCCESS;
    ok = ok && RegSetValueExW(key, u"Who", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4) == ERROR_SUCCESS;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(token_sid_text(), u"S-1-5-21-1-2-3-1001");
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Mine", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"S-1-5-21-1-2-3-1002\\Software\\Mine", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(Identity, ComputerNameAsksForMoreRoomOnceThenAnswers) {
  zph::platform::set_setting("computer_name", "WORKSTATION-LONGNAME");
  zph::platform::set_setting("dns_domain", "corp.example");
  WCHAR small[15];
  DWORD size = 15;
  EXPECT_FALSE(GetComputerNameExW(ComputerNameNetBIOS, small, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 21u);
  std::vector<WCHAR> big(size);
  ASSERT_TRUE(GetComputerNameExW(ComputerNameNetBIOS, big.data(), &size));
  EXPECT_EQ(std::u16string(big.data()), u"WORKSTATION-LONGNAME");
  EXPECT_EQ(size, 20u);
  WCHAR fq[64];
  size = 64;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsFullyQualified, fq, &size));
  EXPECT_EQ(std::u16string(fq), u"WORKSTATION-LONGNAME.corp.example");
}

}  // namespace
