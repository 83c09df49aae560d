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

// A parser appends one character at a time: growth by a fixed block would copy the text
// once per block (quadratic in its length), doubling copies it a bounded number of times.
TEST(QLXMLWipe, LongAppendsReallocateLogarithmicallyAndWipeEveryOldBlock) {
  constexpr size_t kCharacters = size_t{1} << 18;
  FreedMemoryWatch watch(kSecret, kSecretBytes);
  size_t reallocations = 0;
  size_t final_capacity = 0;
  {
    QLXML_text_buffer buffer(kSecret);
    size_t capacity = buffer.capacity();
    while (buffer.length() < kCharacters) {
      buffer.append(u'x');
      if (buffer.capacity() != capacity) ++reallocations;
      capacity = buffer.capacity();
    }
    final_capacity = buffer.capacity();
  }
  // Read before any expectation: a failure message allocates and frees blocks of its own.
  const size_t freed = watch.blocksFreed();
  const size_t holding = watch.blocksHoldingPattern();
  EXPECT_GE(final_capacity, kCharacters);
  EXPECT_LT(final_capacity, 2 * kCharacters + QLXML_text_buffer::kDefaultBlock);
  // From 64 characters to 2^18: 12 doublings; by blocks of 64 it would be 4095 steps.
  EXPECT_GE(reallocations, 12u);
  EXPECT_LE(reallocations, 24u);
  EXPECT_EQ(freed, reallocations + 1) << "each growth frees one block, the end one more";
  EXPECT_EQ(holding, 0u);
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
