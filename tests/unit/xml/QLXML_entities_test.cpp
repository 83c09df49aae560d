#include "framework/QLXML_entities.h"

#include <gtest/gtest.h>

#include <string>

#include "unit/CaseName.h"

namespace {

struct DecodeCase {
  const char* name;
  const char16_t* input;
  const char16_t* output;
};

const DecodeCase kDecodeCases[] = {
    {"DecimalReference", u"&#65;", u"A"},
    {"HexadecimalReadsAsZero", u"&#x41;", u""},
    {"UnknownNameDropped", u"&nbsp;", u""},
    {"AmpersandWithoutSemicolon", u"a & b", u"a & b"},  // no later ';': an ordinary character
    {"NameIgnoresCase", u"&AMP;", u"&"},
    {"NumberCutTo16Bits", u"&#65601;", u"A"},
    {"ZeroReference", u"&#0;", u""},
    {"NumberWhoseLow16BitsAreZero", u"&#65536;", u""},  // low 16 bits 0: no NUL in the text
    {"FourNamesMixedCase", u"&lt;&GT;&quot;&Apos;", u"<>\"'"},
    {"Apostrophe", u"&#39;", u"'"},
    {"FirstAmpersandTakesAllToSemicolon", u"& &amp;",
     u""},  // the first '&' takes everything up to the ';'
    {"AmpersandsAroundAReference", u"x &amp; y &", u"x & y &"},
    {"WhiteSpaceBeforeNumber", u"&# 66;", u"B"},  // the runtime's number reading skips white space
    {"MinusOne", u"&#-1;", u"\uFFFF"},
    {"LoneSurrogate", u"&#55296;", u"\xD800"},
    {"NameWithoutSemicolon", u"&amp", u"&amp"},
    {"PlainText", u"plain", u"plain"},
    {"EmptyText", u"", u""},
};

class QLXMLDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(QLXMLDecode, Table) {
  QLXML_text_buffer out(u"prefix:");
  QLXML_decode_entities(GetParam().input, out);
  EXPECT_EQ(std::u16string(out.text()), u"prefix:" + std::u16string(GetParam().output));
}

INSTANTIATE_TEST_SUITE_P(Entities, QLXMLDecode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return zph::test::caseName(info.param.name); });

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
