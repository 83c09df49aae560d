// Interface names in the COM traces: registered names, the newest registration first, the
// GUID text for unknown ids.
#include "framework/QL_interface_association.h"

#include "TraceFixture.h"
#include "framework/QL_trace.h"

namespace {

using InterfaceNames = TraceFixture;

const GUID kFirst = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const GUID kSecond = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56}};
const GUID kUnknown = {
    0x0a0b0c0d, 0x0e0f, 0x1011, {0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19}};

TEST(InterfaceAssociationList, FindsByAllSixteenBytesAndTheNewestFirst) {
  QL_interface_association_list list;
  list.add(kFirst, u"old name");
  list.add(kSecond, u"second");
  list.add(kFirst, u"new name");
  std::u16string name;
  ASSERT_TRUE(list.find(kFirst, &name));
  EXPECT_EQ(name, u"new name");
  ASSERT_TRUE(list.find(kSecond, &name));
  EXPECT_EQ(name, u"second");
  EXPECT_FALSE(list.find(kUnknown, &name));
}

TEST(InterfaceAssociationList, KeepsAtMostThirtyNineCharacters) {
  QL_interface_association_list list;
  list.add(kFirst, u"0123456789012345678901234567890123456789ABC");
  list.add(kSecond, nullptr);
  std::u16string name;
  ASSERT_TRUE(list.find(kFirst, &name));
  EXPECT_EQ(name, u"012345678901234567890123456789012345678");
  ASSERT_TRUE(list.find(kSecond, &name));
  EXPECT_EQ(name, u"");
}

TEST_F(InterfaceNames, TraceUsesTheRegisteredNameOrTheBracedGuid) {
  enable_tracing();
  QL_register_interface_name(kSecond, u"CLSID_auth_provider");
  QL_trace_interface(u"vyr::zph::authprovider::AuthProvider::QueryInterface", 0, &kSecond);
  QL_trace_interface(u"vyr::zph::authprovider::AuthProvider::QueryInterface", 0, &kUnknown);
  QL_trace_interface(u"vyr::zph::authprovider::AuthProvider::QueryInterface", 0, nullptr);
  EXPECT_EQ(
      trace_file(),
      file_of({u"P:1234,T:5678 "
               u"vyr::zph::authprovider::AuthProvider::QueryInterface[0](CLSID_auth_provider)\r\n",
               u"P:1234,T:5678 vyr::zph::authprovider::AuthProvider::QueryInterface[0]"
               u"({0A0B0C0D-0E0F-1011-1213-141516171819})\r\n",
               u"P:1234,T:5678 vyr::zph::authprovider::AuthProvider::QueryInterface[0]"
               u"({00000000-0000-0000-0000-000000000000})\r\n"}));
}

}  // namespace
