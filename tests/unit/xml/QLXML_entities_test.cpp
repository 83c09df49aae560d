#include "framework/QLXML_entities.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DecodeCase {
  const char16_t* input;
  const char16_t* output;
};

const DecodeCase kDecodeCases[] = {
    {u"&#65;", u"A"},
    {u"&#x41;", u""},      // hexadecimal reads as 0
    {u"&nbsp;", u""},      // unknown names are dropped
    {u"a & b", u"a & b"},  // no later ';': an ordinary character
    {u"&AMP;", u"&"},
    {u"&#65601;", u"A"},  // cut to 16 bits
    {u"&#0;", u""},
    {u"&#65536;", u""},  // low 16 bits 0: no NUL in the text
    {u"&lt;&GT;&quot;&Apos;", u"<>\"'"},
    {u"&#39;", u"'"},
    {u"& &amp;", u""},  // the first '&' takes everything up to the ';'
    {u"x &amp; y &", u"x & y &"},
    {u"&# 66;", u"B"},  // the runtime's number reading skips white space
    {u"&#-1;", u"\uFFFF"},
    {u"&#55296;", u"\xD800"},  // a lone surrogate is kept
    {u"&amp", u"&amp"},
    {u"plain", u"plain"},
    {u"", u""},
};

class QLXMLDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(QLXMLDecode, Table) {
  QLXML_text_buffer out(u"prefix:");
  QLXML_decode_entities(GetParam().input, out);
  EXPECT_EQ(std::u16string(out.text()), u"prefix:" + std::u16string(GetParam().output));
}

INSTANTIATE_TEST_SUITE_P(Entities, QLXMLDecode, ::testing::ValuesIn(kDecodeCases));

TEST(QLXMLEncode, OnlyTheFiveSpecialCharacters) {
  QLXML_text_buffer out;
  QLXML_encode_entities(u"\"&'<>\x01\u00e9;#", out);
  EXPECT_EQ(std::u16string(out.text()), u"&quot;&amp;&#39;&lt;&gt;\x01\u00e9;#");
  QLXML_encode_entities(nullptr, out);
  QLXML_text_buffer back;
  QLXML_decode_entities(out.text(), back);
  EXPECT_EQ(std::u16string(back.text()), u"\"&'<>\x01\u00e9;#");
}

}  // namespace
