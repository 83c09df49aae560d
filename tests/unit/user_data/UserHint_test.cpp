#include "authprovider/UserHint.h"

#include <gtest/gtest.h>

#include <string>

#include "authprovider/UserDataControl.h"

namespace {

using namespace vyr::zph::authprovider;

TEST(UserHint, ClassifiesAndCutsTheDomain) {
  struct Case {
    std::u16string text;
    HintType type;
    std::u16string value;
  } cases[] = {
      {u"john.doe@corp.example", Hint_Email, u"john.doe@corp.example"},
      {u"a@b@c", Hint_Name, u"a@b@c"},
      {u"CN=Doe@corp", Hint_Email, u"CN=Doe@corp"},
      {u"CORP\\CN=John Doe,DC=corp", Hint_UserDN, u"CN=John Doe,DC=corp"},
      {u"CORP\\john@corp.example", Hint_Email, u"john@corp.example"},
      {u"A\\B\\uid=x,UID=y", Hint_UserDN, u"B\\uid=x,UID=y"},
      {u"CORP\\jdoe", Hint_Name, u"CORP\\jdoe"},
      {u"", Hint_Name, u""},
      // Keywords are matched case-sensitively, anywhere in the text.
      {u"cn=lower", Hint_Name, u"cn=lower"},
      {u"xSTREET=1", Hint_UserDN, u"xSTREET=1"},
      {u"VOL=1", Hint_UserDN, u"VOL=1"},
      {u"{6f1c0a2e-0001}", Hint_Name, u"{6f1c0a2e-0001}"},
  };
  for (const Case& c : cases) {
    const UserHint hint = UserHint::fromText(c.text);
    EXPECT_EQ(hint.type, c.type) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(hint.value, c.value) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(classifyHint(c.text), c.type);
  }
}

TEST(UserHint, NamesForTraces) {
  EXPECT_EQ(std::u16string(hintTypeName(Hint_Name)), u"Hint_Name");
  EXPECT_EQ(std::u16string(hintTypeName(Hint_UserDN)), u"Hint_UserDN");
  EXPECT_EQ(std::u16string(hintTypeName(Hint_UUID)), u"Hint_UUID");
  EXPECT_EQ(std::u16string(hintTypeName(Hint_Email)), u"Hint_Email");
  EXPECT_EQ(std::u16string(hintTypeName(0)), u"unknown");
  EXPECT_EQ(std::u16string(hintTypeName(5)), u"unknown");
  EXPECT_EQ(std::u16string(syncModeName(1)), u"Sync_None");
  EXPECT_EQ(std::u16string(syncModeName(2)), u"Sync_Optional");
  EXPECT_EQ(std::u16string(syncModeName(3)), u"Sync_Forced");
  EXPECT_EQ(std::u16string(syncModeName(0)), u"sync mode unknown");
}

TEST(UserHint, ANewControlHoldsAnEmptyNameHint) {
  UserDataControl control;
  EXPECT_EQ(control.getHint().type, Hint_Name);
  EXPECT_TRUE(control.getHint().value.empty());
  EXPECT_FALSE(control.isUserLoaded());
  EXPECT_FALSE(control.isWindowsLogonUser());
  EXPECT_FALSE(control.wasSyncWarningShown());
  EXPECT_FALSE(control.isUserChosen());
  EXPECT_FALSE(control.isUnsynchronised());
}

}  // namespace
