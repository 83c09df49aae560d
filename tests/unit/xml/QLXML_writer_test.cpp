#include <gtest/gtest.h>

#include <string>

#include "framework/QL_xml.h"
#include "unit/CaseName.h"
#include "unit/xml/xml_test_support.h"

namespace {

using xml_test::new_document;
using xml_test::serialised_bytes;
using xml_test::utf16le_bytes;

std::string expected(const std::u16string& text) { return utf16le_bytes(u"\uFEFF" + text); }

TEST(QLXMLWriter, TheFourLineExample) {
  QL_xml_doc_ptr doc = new_document();
  QL_xml_node* function = doc->root()->add_child(u"function");
  function->set_attribute(u"name", u"op");
  QL_xml_node* parameter = function->add_child(u"parameter");
  parameter->set_attribute(u"name", u"p");
  parameter->set_text(u"1 & 2");
  std::string bytes = serialised_bytes(*doc);
  EXPECT_EQ(bytes, expected(u"<?xml version=\"1.0\"?>\r\n"
                            u"  <function name=\"op\">\r\n"
                            u"    <parameter name=\"p\">1 &amp; 2</parameter>\r\n"
                            u"  </function>\r\n"));
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFE<\0", 4));
}

struct WriterCase {
  const char* what;
  void (*build)(QL_xml_node* root);
  const char16_t* text;  // after the mark
};

const WriterCase kWriterCases[] = {
    {"root without children", [](QL_xml_node*) {}, u"<?xml version=\"1.0\"?>"},
    {"empty element takes two lines", [](QL_xml_node* r) { r->add_child(u"a"); },
     u"<?xml version=\"1.0\"?>\r\n  <a>\r\n  </a>\r\n"},
    {"attribute-only element takes one line",
     [](QL_xml_node* r) { r->add_child(u"a")->set_attribute(u"x", u"1"); },
     u"<?xml version=\"1.0\"?>\r\n  <a x=\"1\"></a>\r\n"},
    {"text wins over children",
     [](QL_xml_node* r) {
       QL_xml_node* a = r->add_child(u"a");
       a->set_text(u"t");
       a->add_child(u"lost");
     },
     u"<?xml version=\"1.0\"?>\r\n  <a>t</a>\r\n"},
    {"values in double quotes, all five encoded",
     [](QL_xml_node* r) {
       QL_xml_node* a = r->add_child(u"a");
       a->set_attribute(u"v", u"\"&'<>");
       a->set_text(u"it's <b> \u00e9\t");
     },
     u"<?xml version=\"1.0\"?>\r\n  <a v=\"&quot;&amp;&#39;&lt;&gt;\">it&#39;s &lt;b&gt; "
     u"\u00e9\t</a>\r\n"},
    {"nesting indents two spaces a level",
     [](QL_xml_node* r) { r->add_child(u"a")->add_child(u"b")->add_child(u"c"); },
     u"<?xml version=\"1.0\"?>\r\n  <a>\r\n    <b>\r\n      <c>\r\n      </c>\r\n    </b>\r\n  "
     u"</a>\r\n"},
    {"declaration without attributes", [](QL_xml_node* r) { r->remove_attribute(u"version"); },
     u"<?xml?>\r\n"},
};

class QLXMLWriterCases : public ::testing::TestWithParam<WriterCase> {};

TEST_P(QLXMLWriterCases, WritesTheDialect) {
  QL_xml_doc_ptr doc = new_document();
  GetParam().build(doc->root());
  EXPECT_EQ(serialised_bytes(*doc), expected(GetParam().text)) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Edges, QLXMLWriterCases, ::testing::ValuesIn(kWriterCases),
                         [](const auto& info) { return zph::test::caseName(info.param.what); });

TEST(QLXMLWriter, NoRootGivesOnlyTheMark) {
  QL_xml_doc_ptr doc(QL_xml_doc::create());
  EXPECT_EQ(serialised_bytes(*doc), std::string("\xFF\xFE", 2));
}

TEST(QLXMLWriter, SerialisingLeavesTheDocumentUnchanged) {
  QL_xml_doc_ptr doc = new_document();
  doc->root()->add_child(u"a")->set_text(u"x");
  std::string first = serialised_bytes(*doc);
  EXPECT_EQ(serialised_bytes(*doc), first);
}

}  // namespace
