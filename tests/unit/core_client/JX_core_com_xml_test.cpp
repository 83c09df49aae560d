#include "clients/JX_core_com_xml.h"

#include <gtest/gtest.h>

#include "clients/QL_scramble_text.h"

namespace {

std::u16string unscrambled(const WCHAR* text) {
  BSTR plain = nullptr;
  EXPECT_EQ(QL_unscramble_text(text, &plain), S_OK);
  std::u16string result(plain, SysStringLen(plain));
  SysFreeString(plain);
  return result;
}

BSTR scrambled_reply(const std::u16string& text) {
  BSTR reply = nullptr;
  EXPECT_EQ(QL_scramble_text(text.c_str(), &reply), S_OK);
  return reply;
}

TEST(JXCoreComXml, RequestForGetDcResponse) {
  JX_core_com_xml xml;
  xml.set_function(u"get_dc_response");
  xml.add_parameter(u"serial_number", int64_t{7});
  EXPECT_EQ(unscrambled(xml.get_request()),
            u"\uFEFF<?xml version=\"1.0\"?>\r\n"
            u"  <function name=\"get_dc_response\">\r\n"
            u"    <parameter name=\"serial_number\">7</parameter>\r\n"
            u"  </function>\r\n");
}

TEST(JXCoreComXml, PayloadTravelsOnlyAsBase64InData) {
  JX_core_com_xml xml;
  xml.set_function(u"dc_request");
  xml.add_parameter(u"payload", std::string("\x01\x02\xFFzz", 5));
  xml.add_parameter(u"correlation_id", int64_t{-9000000000});
  xml.add_parameter(u"event_name", u"a<b&c");
  const std::u16string text = unscrambled(xml.get_request());
  EXPECT_NE(text.find(u"<parameter name=\"payload\">\r\n"
                      u"      <serialised_payload data=\"AQL/eno=\"></serialised_payload>"),
            std::u16string::npos)
      << std::string(text.begin(), text.end());
  EXPECT_NE(text.find(u">-9000000000</parameter>"), std::u16string::npos);
  EXPECT_NE(text.find(u">a&lt;b&amp;c</parameter>"), std::u16string::npos);
}

TEST(JXCoreComXml, ParametersNeedAFunction) {
  JX_core_com_xml xml;
  xml.add_parameter(u"lost", u"x");
  xml.set_function(u"f");
  EXPECT_EQ(unscrambled(xml.get_request()).find(u"lost"), std::u16string::npos);
}

TEST(JXCoreComXml, BooleanResults) {
  struct Case {
    const char16_t* reply;
    int expected;
  };
  for (const Case& c : {Case{u"<value>TRUE</value>", 1}, Case{u"<value>1</value>", 1},
                        Case{u"<VALUE>false</VALUE>", 0}, Case{u"<value>0</value>", 0},
                        Case{u"<value>yes</value>", -1}, Case{u"<value></value>", -1},
                        Case{u"<other>true</other>", -1}}) {
    JX_core_com_xml xml;
    BSTR reply = scrambled_reply(c.reply);
    ASSERT_TRUE(xml.read_result(reply));
    SysFreeString(reply);
    EXPECT_EQ(xml.get_result_bool(), c.expected) << std::u16string(c.reply).size();
  }
}

TEST(JXCoreComXml, RepliesThatDoNotRead) {
  JX_core_com_xml xml;
  EXPECT_FALSE(xml.read_result(nullptr));
  BSTR broken = scrambled_reply(u"<value>unclosed");
  EXPECT_FALSE(xml.read_result(broken));
  SysFreeString(broken);
}

TEST(JXCoreComXml, KeyPairNeedsBothKeys) {
  vyr::zph::base::SecureBuffer public_key;
  vyr::zph::base::SecureBuffer private_key;
  JX_core_com_xml xml;
  BSTR reply = scrambled_reply(
      u"<asymkkeypair><PUBLICKEY VALUE=\"AQID\"/><privateKey value=\"\"/></asymkkeypair>");
  ASSERT_TRUE(xml.read_result(reply));
  SysFreeString(reply);
  EXPECT_FALSE(xml.get_result_key_pair(public_key, private_key));
  EXPECT_TRUE(public_key.equals("\x01\x02\x03", 3));  // names match ignoring case
  EXPECT_TRUE(private_key.isEmpty());
}

}  // namespace
