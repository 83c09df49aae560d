#include <gtest/gtest.h>

#include <string>

#include "framework/QLXML_doc.h"
#include "unit/CaseName.h"
#include "unit/xml/xml_test_support.h"

namespace {

std::u16string str(const WCHAR* text) { return text == nullptr ? u"<null>" : text; }

int load_bytes(QL_xml_doc& doc, const std::string& bytes) {
  return static_cast<QLXML_doc&>(doc).load_bytes(reinterpret_cast<const BYTE*>(bytes.data()),
                                                 bytes.size());
}

// A literal's bytes, embedded NULs included.
template <size_t N>
std::string raw(const char (&bytes)[N]) {
  return std::string(bytes, N - 1);
}

struct BytesCase {
  const char* what;
  std::string bytes;
  const char16_t* text;  // of element a
};

const BytesCase kBytesCases[] = {
    {"UTF-16LE after FF FE", raw("\xFF\xFE<\0a\0>\0\xE9\0<\0/\0a\0>\0"), u"\u00e9"},
    {"UTF-16LE, odd last byte dropped", raw("\xFF\xFE<\0a\0>\0\xAC\x20<\0/\0a\0>\0!"), u"\u20ac"},
    {"declared utf-8", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\xC3\xA9</a>", u"\u00e9"},
    {"no declaration: ANSI", "<a>\xC3\xA9</a>", u"\u00c3\u00a9"},
    {"other encoding: ANSI", "<?xml encoding=\"ISO-8859-1\"?><a>\xE9\x80</a>", u"\u00e9\u20ac"},
    {"UTF-8 mark and a comment before the declaration",
     "\xEF\xBB\xBF<!-- c --><?xml encoding='UTF-8'?><a>\xE2\x82\xAC</a>", u"\u20ac"},
};

class QLXMLFileBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(QLXMLFileBytes, DecodesAsDeclared) {
  QL_xml_doc_ptr doc(QL_xml_doc::create());
  ASSERT_EQ(load_bytes(*doc, GetParam().bytes), 1) << GetParam().what;
  QL_xml_node* a = doc->root()->child(0, u"a");
  ASSERT_NE(a, nullptr) << GetParam().what;
  EXPECT_EQ(str(a->text()), GetParam().text) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(CodePages, QLXMLFileBytes, ::testing::ValuesIn(kBytesCases),
                         [](const auto& info) { return zph::test::caseName(info.param.what); });

}  // namespace
