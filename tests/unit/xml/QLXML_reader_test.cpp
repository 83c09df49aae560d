#include <gtest/gtest.h>

#include <string>

#include "framework/QL_xml.h"
#include "unit/CaseName.h"
#include "unit/xml/xml_test_support.h"

namespace {

using xml_test::owned_text;

std::u16string str(const WCHAR* text) { return text == nullptr ? u"<null>" : text; }

class QLXMLReader : public ::testing::Test {
 protected:
  int load(const std::u16string& text) { return doc->load_text(text.c_str()); }
  QL_xml_node* root() { return doc->root(); }
  std::u16string serialised() { return owned_text(*doc, doc->to_text()); }

  QL_xml_doc_ptr doc{QL_xml_doc::create()};
};

TEST_F(QLXMLReader, NullAndEmptyGiveABareDeclaration) {
  for (const WCHAR* text : {static_cast<const WCHAR*>(nullptr), u"", u"\uFEFF", u"  \r\n"}) {
    doc->root();
    ASSERT_EQ(doc->load_text(text), 1);
    EXPECT_EQ(str(root()->name()), u"?xml");
    EXPECT_EQ(str(root()->get_attribute(u"version")), u"1.0");
    EXPECT_EQ(root()->has_children(), 0);
  }
}

TEST_F(QLXMLReader, TheWrittenExampleReadsBack) {
  const std::u16string text =
      u"\uFEFF<?xml version=\"1.0\"?>\r\n  <function name=\"op\">\r\n"
      u"    <parameter name=\"p\">1 &amp; 2</parameter>\r\n  </function>\r\n";
  ASSERT_EQ(load(text), 1);
  EXPECT_EQ(str(root()->find_path(u"function/parameter")->text()), u"1 & 2");
  EXPECT_EQ(serialised(), text);
}

TEST_F(QLXMLReader, TheTextsDeclarationBecomesTheRoot) {
  ASSERT_EQ(load(u"<?xml version=\"1.1\" encoding=\"UTF-8\"?><a/>"), 1);
  EXPECT_EQ(str(root()->get_attribute(u"encoding")), u"UTF-8");
  EXPECT_EQ(str(root()->get_attribute(u"version")), u"1.1");
  EXPECT_NE(root()->child(0, u"a"), nullptr);
  EXPECT_EQ(serialised(),
            u"\uFEFF<?xml version=\"1.1\" encoding=\"UTF-8\"?>\r\n  <a>\r\n  </a>\r\n");
  // Without a declaration the elements go under a made one.
  ASSERT_EQ(load(u"<a/><b></b>"), 1);
  EXPECT_EQ(str(root()->get_attribute(u"version")), u"1.0");
  EXPECT_NE(root()->child(0, u"b"), nullptr);
}

TEST_F(QLXMLReader, TheDeclarationSwallowsWhatFollowsIt) {
  ASSERT_EQ(load(u"<?xml version=\"1.0\" ?>\r\n<a><b/></a>\r\n<c x='1'/>"), 1);
  EXPECT_NE(root()->find_path(u"a/b"), nullptr);
  EXPECT_EQ(str(root()->child(0, u"c")->get_attribute(u"x")), u"1");
}

TEST_F(QLXMLReader, ClosingNamesMatchIgnoringCase) {
  EXPECT_EQ(load(u"<Policies><Key>1</KEY></policies>"), 1);
  EXPECT_EQ(str(root()->find_path(u"policies/key")->text()), u"1");
  EXPECT_EQ(load(u"<a><b></c></a>"), 0);
  EXPECT_EQ(load(u"<a></b>"), 0);
  EXPECT_EQ(load(u"<a></ a >"), 1);  // white space around a closing name is passed over
  EXPECT_EQ(load(u"<a>< /a>"), 0);   // but "</" must be written together
}

TEST_F(QLXMLReader, TextOfChildlessElementsIsTrimmedAndLosesLineBreaks) {
  ASSERT_EQ(load(u"<a>  <!-- c -->\r\n one\r\n two \t</a><b>x<c/>lost</b>"), 1);
  EXPECT_EQ(str(root()->child(0, u"a")->text()), u"one two");
  EXPECT_EQ(str(root()->child(0, u"b")->text()), u"");  // text between elements is not kept
  ASSERT_EQ(load(u"<a v=\"line\r\nnext &#65;\" w=\"&#x41;&nbsp;a & b\"/>"), 1);
  QL_xml_node* a = root()->child(0, u"a");
  EXPECT_EQ(str(a->get_attribute(u"v")), u"linenext A");
  EXPECT_EQ(str(a->get_attribute(u"w")), u"a & b");
}

TEST_F(QLXMLReader, QuotesAndApostrophes) {
  ASSERT_EQ(load(u"<a x='say \"hi\"' y=\"it's\" z=\"&#39;\"/>"), 1);
  QL_xml_node* a = root()->child(0, u"a");
  EXPECT_EQ(str(a->get_attribute(u"x")), u"say \"hi\"");
  EXPECT_EQ(str(a->get_attribute(u"y")), u"it's");
  EXPECT_EQ(str(a->get_attribute(u"z")), u"'");
  std::u16string text = serialised();
  EXPECT_NE(text.find(u"y=\"it&#39;s\""), std::u16string::npos);
  QL_xml_doc_ptr again(QL_xml_doc::create());
  ASSERT_EQ(again->load_text(text.c_str()), 1);
  EXPECT_TRUE(again->root()->deep_equals(root()));
  EXPECT_EQ(str(again->root()->child(0, nullptr)->get_attribute(u"y")), u"it's");
}

TEST_F(QLXMLReader, OnlyASpaceEndsATagName) {
  ASSERT_EQ(load(u"<a\tb=\"1\"/><c\r\nd/>"), 1);
  EXPECT_NE(root()->child(0, u"a\tb=\"1\""), nullptr);
  EXPECT_NE(root()->child(0, u"c\r\nd"), nullptr);
}

TEST_F(QLXMLReader, ARepeatedAttributeKeepsTheSecondValue) {
  ASSERT_EQ(load(u"<a x=\"1\" X=\"2\"/>"), 1);
  QL_xml_node* a = root()->child(0, u"a");
  EXPECT_EQ(str(a->get_attribute(u"x")), u"2");
  EXPECT_EQ(a->attribute(1, nullptr), nullptr);
}

struct LoadCase {
  const char* name;
  const char16_t* text;
  int result;
};

const LoadCase kLoadCases[] = {
    {"RawGreaterThanInAValue", u"<a x=\"1>2\"/>", 0},                  // a raw '>' in a value
    {"RawLessThanInAValuePasses", u"<a x=\"1<2\"/>", 1},               // a raw '<' passes
    {"AttributeWithoutAValue", u"<a x/>", 0},                          // an attribute needs a value
    {"UnquotedValue", u"<a x=1/>", 0},                                 // and quotes
    {"UnclosedValue", u"<a x=\"1/>", 0},                               // an unclosed value
    {"SlashNotFollowedByCloseAfterAnAttribute", u"<a x=\"1\"/ >", 0},  // '/' not followed by '>'
    {"SlashNotFollowedByClose", u"<a/ >", 0},
    {"Doctype", u"<!DOCTYPE a><a/>", 0},
    {"Cdata", u"<a><![CDATA[x]]></a>", 0},
    {"ProcessingInstruction", u"<?php x ?><a/>", 0},
    {"OnlyAComment", u"<!-- only a comment -->", 1},
    {"CommentsAroundTheRoot", u"<!-- a --><a/><!-- b -->", 1},
    {"UnclosedComment", u"<a><!-- unclosed", 0},
    {"NoClosingTag", u"<a>", 0},  // no closing tag
    {"TextWithoutAClosingTag", u"<a>text", 0},
    {"ChildWithoutItsParentClosed", u"<a><b/>", 0},
    {"TextAfterACommentAfterText", u"<a><b/>x<!-- c -->text</a>", 0},  // text after a comment
    {"TextAfterACommentAfterATag", u"<a><b/><!-- c -->text</a>",
     1},  // passed over with the comment after a tag
    {"TextAroundTheRoot", u"text before <a/> after", 1},
    {"DeclarationEndInAnElement", u"<a x=\"1\"?>", 0},  // "?>" ends only the declaration
    {"StrayClosingTagEndsTheParse", u"<a></a></stray><b/>",
     1},  // a stray closing tag ends the parse
    {"UnfinishedTag", u"<a", 0},
};

class QLXMLLoadCases : public ::testing::TestWithParam<LoadCase> {};

TEST_P(QLXMLLoadCases, Result) {
  QL_xml_doc_ptr doc(QL_xml_doc::create());
  EXPECT_EQ(doc->load_text(GetParam().text), GetParam().result);
  ASSERT_NE(doc->root(), nullptr);  // a failed load still leaves a declaration root
}

INSTANTIATE_TEST_SUITE_P(Dialect, QLXMLLoadCases, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return zph::test::caseName(info.param.name); });

TEST_F(QLXMLReader, AFailedLoadKeepsTheElementsCompletedBeforeIt) {
  load(u"<old/>");
  ASSERT_EQ(load(u"<a/><b><c/></b><d x=\"1>\"/>"), 0);
  EXPECT_EQ(root()->child(0, u"old"), nullptr);
  EXPECT_NE(root()->child(0, u"a"), nullptr);
  EXPECT_NE(root()->find_path(u"b/c"), nullptr);
  EXPECT_EQ(root()->child(0, u"d"), nullptr);
}

std::u16string nested(int levels) {
  std::u16string text;
  for (int i = 0; i < levels; ++i) text += u"<e>";
  for (int i = 0; i < levels; ++i) text += u"</e>";
  return text;
}

TEST_F(QLXMLReader, NestingIsLimited) {
  ASSERT_EQ(load(nested(256)), 1);
  QL_xml_node* e = root();
  int depth = 0;
  while ((e = e->child(0, nullptr)) != nullptr) ++depth;
  EXPECT_EQ(depth, 256);
  EXPECT_EQ(load(nested(257)), 0);
  EXPECT_EQ(load(nested(100000)), 0);
  std::u16string opened;
  for (int i = 0; i < 100000; ++i) opened += u"<e x='1'>";
  EXPECT_EQ(load(opened), 0);
}

TEST_F(QLXMLReader, ManySiblingsLoad) {
  std::u16string text = u"<list>";
  for (int i = 0; i < 20000; ++i) text += u"<i/>";
  text += u"</list>";
  ASSERT_EQ(load(text), 1);
  EXPECT_NE(root()->find_path(u"list")->child(19999, nullptr), nullptr);
}

}  // namespace

namespace {

TEST(QLXMLReaderAliasing, LoadingOneOfTheDocumentsOwnTexts) {
  QL_xml_doc_ptr doc(QL_xml_doc::create());
  ASSERT_EQ(doc->load_text(u"<a>&lt;b x=&quot;1&quot;/&gt;</a>"), 1);
  ASSERT_EQ(doc->load_text(doc->root()->child(0, u"a")->text()), 1);
  EXPECT_EQ(std::u16string(doc->root()->child(0, u"b")->get_attribute(u"x")), u"1");
}

}  // namespace
