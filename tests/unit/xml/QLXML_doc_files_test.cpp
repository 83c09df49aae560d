#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "framework/QL_xml.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "unit/platform_system/fresh_root.h"
#include "unit/xml/xml_test_support.h"

namespace {

using xml_test::new_document;
using xml_test::serialised_bytes;

const WCHAR* const kPath = u"C:\\doc.xml";

class QLXMLFiles : public FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    std::filesystem::create_directories(zph::platform::map_path(u"C:\\"));
  }
  std::string linux_path() { return zph::platform::map_path(kPath); }
  std::string read_bytes() {
    std::ifstream in(linux_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_bytes(const std::string& bytes) {
    std::ofstream(linux_path(), std::ios::binary | std::ios::trunc) << bytes;
  }
  HANDLE open(DWORD access, DWORD disposition) {
    return CreateFileW(kPath, access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  }
};

QL_xml_doc_ptr example() {
  QL_xml_doc_ptr doc = new_document();
  QL_xml_node* f = doc->root()->add_child(u"function");
  f->set_attribute(u"name", u"op");
  f->add_child(u"parameter")->set_text(u"1 & 2 \u20ac");
  return doc;
}

TEST_F(QLXMLFiles, SavedFileIsTheTextAsUtf16LeAndLoadsBack) {
  QL_xml_doc_ptr doc = example();
  ASSERT_EQ(doc->save_file(kPath), 1);
  EXPECT_EQ(read_bytes(), serialised_bytes(*doc));
  QL_xml_doc_ptr back(QL_xml_doc::create());
  ASSERT_EQ(back->load_file(kPath), 1);
  EXPECT_TRUE(back->root()->deep_equals(doc->root()));
  EXPECT_EQ(std::u16string(back->root()->find_path(u"function/parameter")->text()),
            u"1 & 2 \u20ac");
}

TEST_F(QLXMLFiles, Utf8AndAnsiFilesFollowTheDeclaration) {
  struct Case {
    std::string bytes;
    const char16_t* text;
  } cases[] = {{"<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\xC3\xA9</a>", u"\u00e9"},
               {"<a>\xC3\xA9</a>", u"\u00c3\u00a9"}};
  for (const Case& c : cases) {
    write_bytes(c.bytes);
    QL_xml_doc_ptr doc(QL_xml_doc::create());
    ASSERT_EQ(doc->load_file(kPath), 1);
    EXPECT_EQ(std::u16string(doc->root()->child(0, u"a")->text()), c.text);
  }
}

TEST_F(QLXMLFiles, FailuresAnswerZero) {
  QL_xml_doc_ptr doc = example();
  EXPECT_EQ(doc->load_file(u"C:\\missing.xml"), 0);
  EXPECT_EQ(doc->load_handle(INVALID_HANDLE_VALUE), 0);
  EXPECT_EQ(doc->save_handle(INVALID_HANDLE_VALUE), 0);
  EXPECT_EQ(doc->save_file(u"C:\\no such folder\\doc.xml"), 0);
  write_bytes("");
  EXPECT_EQ(doc->load_file(kPath), 0);  // an empty file
  write_bytes("<a><b></a>");
  EXPECT_EQ(doc->load_file(kPath), 0);
  QL_xml_doc_ptr empty(QL_xml_doc::create());
  EXPECT_EQ(empty->save_file(kPath), 0);  // no root
}

TEST_F(QLXMLFiles, FilesTooLargeForTheBufferAreRefused) {
  write_bytes("<a/>");
  // 4 GiB + 4: its low 32 bits alone would name a 4-byte file.
  std::filesystem::resize_file(linux_path(), (1ull << 32) + 4);
  QL_xml_doc_ptr doc(QL_xml_doc::create());
  EXPECT_EQ(doc->load_file(kPath), 0);
  std::filesystem::resize_file(linux_path(), 65ull * 1024 * 1024);
  EXPECT_EQ(doc->load_file(kPath), 0);
}

// The save refuses what the load would refuse, however the text buffer grows.
TEST_F(QLXMLFiles, DocumentsTooLargeToLoadAreNotSaved) {
  QL_xml_doc_ptr doc = new_document();
  const std::u16string text(32u * 1024 * 1024, u'a');  // 64 MiB as UTF-16, before any tag
  doc->root()->add_child(u"blob")->set_text(text.c_str());
  EXPECT_EQ(doc->save_file(kPath), 0);
  EXPECT_TRUE(read_bytes().empty());
}

TEST_F(QLXMLFiles, HandlesReadFromTheStartAndWriteAtTheirPosition) {
  QL_xml_doc_ptr doc = example();
  HANDLE file = open(GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "XY", 2, &written, nullptr));
  ASSERT_EQ(doc->save_handle(file), 1);
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_EQ(read_bytes(), "XY" + serialised_bytes(*doc));

  ASSERT_EQ(doc->save_file(kPath), 1);
  file = open(GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_NE(SetFilePointer(file, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  QL_xml_doc_ptr back(QL_xml_doc::create());
  EXPECT_EQ(back->load_handle(file), 1);
  EXPECT_TRUE(back->root()->deep_equals(doc->root()));
  CloseHandle(file);
}

}  // namespace
