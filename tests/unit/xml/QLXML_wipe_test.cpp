// Documents carry private keys and key secrets: no heap block that held one may go back
// to the heap unwiped.
#include <gtest/gtest.h>

#include "framework/QLXML_text_buffer.h"
#include "framework/QL_xml.h"
#include "unit/base/FreedMemoryWatch.h"
#include "unit/xml/xml_test_support.h"

namespace {

using zph::test::FreedMemoryWatch;

// The secret as the UTF-16LE bytes it has in memory.
const char16_t kSecret[] = u"Pr1vateKeyMaterial";
constexpr size_t kSecretBytes = sizeof(kSecret) - sizeof(char16_t);

TEST(QLXMLWipe, TheWatchSeesAnUnwipedBlock) {
  FreedMemoryWatch watch(kSecret, kSecretBytes);
  zph::test::freeUnwipedCopy(kSecret, kSecretBytes);
  EXPECT_EQ(watch.blocksHoldingPattern(), 1u);
}

TEST(QLXMLWipe, GrowthAndFreeWipeTheOldBlock) {
  FreedMemoryWatch watch(kSecret, kSecretBytes);
  {
    QLXML_text_buffer buffer(kSecret);
    for (int i = 0; i < 500; ++i) buffer.append(u'x');  // several reallocations
    buffer.free();
    buffer.assign(kSecret);
  }
  EXPECT_GE(watch.blocksFreed(), 3u);
  EXPECT_EQ(watch.blocksHoldingPattern(), 0u);
}

TEST(QLXMLWipe, DocumentsAndTheirTextsWipeWhatTheyHeld) {
  FreedMemoryWatch watch(kSecret, kSecretBytes);
  {
    QL_xml_doc_ptr doc(QL_xml_doc::create());
    ASSERT_EQ(doc->load_text(u"<key><privateKey value=\"Pr1vateKeyMaterial\"/>"
                             u"<secret>Pr1vateKeyMaterial</secret></key>"),
              1);
    QL_xml_node* key = doc->root()->child(0, u"key");
    doc->free_text(doc->to_text());
    doc->free_text(key->inner_text());
    key->child(0, u"privateKey")->set_attribute(u"value", u"replaced");
    key->remove_attribute(u"none");
    QL_xml_doc_ptr copy(QL_xml_doc::create());
    ASSERT_EQ(copy->copy_document(doc.get(), copy.get()), 1);
    ASSERT_EQ(doc->load_text(u"<other/>"), 1);
  }
  EXPECT_GT(watch.blocksFreed(), 10u);
  EXPECT_EQ(watch.blocksHoldingPattern(), 0u);
}

}  // namespace
