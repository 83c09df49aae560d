#include "framework/QLXML_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/QL_xml.h"
#include "unit/xml/xml_test_support.h"

namespace {

using xml_test::new_document;
using xml_test::owned_text;

std::u16string str(const WCHAR* text) { return text == nullptr ? u"<null>" : text; }

class QLXMLNode : public ::testing::Test {
 protected:
  QL_xml_doc_ptr doc = new_document();
  QL_xml_node* root = doc->root();
};

TEST_F(QLXMLNode, NewDocumentIsTheDeclarationWithVersion) {
  EXPECT_EQ(str(root->name()), u"?xml");
  EXPECT_EQ(str(root->get_attribute(u"version")), u"1.0");
  EXPECT_EQ(root->parent(), nullptr);
  EXPECT_EQ(root->has_children(), 0);
  EXPECT_EQ(str(root->text()), u"");
}

TEST_F(QLXMLNode, MissingAttributeIsEmptyNeverNull) {
  QL_xml_node* a = root->add_child(u"a");
  EXPECT_EQ(str(a->get_attribute(u"missing")), u"");
  EXPECT_EQ(str(a->get_attribute(nullptr)), u"");
  EXPECT_EQ(a->attribute(0, u"missing"), nullptr);
  a->remove_attribute(u"missing");
  a->remove_attribute(nullptr);
  EXPECT_EQ(a->set_attribute(nullptr, u"v"), 0);
  EXPECT_EQ(a->attribute(0, nullptr), nullptr);
}

TEST_F(QLXMLNode, ChildByAttributeTreatsMissingAttributeAsEmpty) {
  QL_xml_node* with = root->add_child(u"key");
  with->set_attribute(u"id", u"Abc");
  QL_xml_node* without = root->add_child(u"key");
  EXPECT_EQ(root->child_by_attribute(u"ID", u"aBC"), with);
  EXPECT_EQ(root->child_by_attribute(u"id", u""), without);
  EXPECT_EQ(root->child_by_attribute(u"id", nullptr), without);
  EXPECT_EQ(root->child_by_attribute(u"id", u"other"), nullptr);
  EXPECT_EQ(root->child_by_attribute(nullptr, u""), with);  // no name: every child has ""
}

TEST_F(QLXMLNode, SettingAnAttributeInOtherCaseReplacesAndKeepsTheFirstSpelling) {
  QL_xml_node* a = root->add_child(u"a");
  ASSERT_EQ(a->set_attribute(u"Name", u"one"), 1);
  ASSERT_EQ(a->set_attribute(u"other", u"x"), 1);
  ASSERT_EQ(a->set_attribute(u"NAME", u"two"), 1);
  EXPECT_EQ(str(a->attribute(0, nullptr)->name()), u"Name");
  EXPECT_EQ(str(a->attribute(0, nullptr)->value()), u"two");
  EXPECT_EQ(str(a->attribute(1, nullptr)->name()), u"other");
  EXPECT_EQ(a->attribute(2, nullptr), nullptr);
  EXPECT_EQ(a->attribute(1, u"name"), nullptr);
  a->set_attribute(u"v", nullptr);
  EXPECT_EQ(str(a->get_attribute(u"v")), u"");
}

TEST_F(QLXMLNode, RemovingAttributesKeepsTheListLinked) {
  QL_xml_node* a = root->add_child(u"a");
  for (const char16_t* n : {u"p", u"q", u"r", u"s"}) a->set_attribute(n, n);
  a->remove_attribute(u"Q");  // middle
  a->remove_attribute(u"p");  // head
  a->remove_attribute(u"s");  // tail
  ASSERT_NE(a->attribute(0, nullptr), nullptr);
  EXPECT_EQ(str(a->attribute(0, nullptr)->name()), u"r");
  EXPECT_EQ(a->attribute(1, nullptr), nullptr);
  a->set_attribute(u"t", u"1");
  EXPECT_EQ(str(a->attribute(1, nullptr)->name()), u"t");
}

TEST_F(QLXMLNode, ChildByIndexCountsOnlyMatchingNamesInAnyCase) {
  QL_xml_node* first = root->add_child(u"a");
  QL_xml_node* other = root->add_child(u"b");
  QL_xml_node* second = root->add_child(u"A");
  QL_xml_node* third = root->add_child(u"a");
  EXPECT_EQ(root->child(0, u"A"), first);
  EXPECT_EQ(root->child(1, u"a"), second);
  EXPECT_EQ(root->child(2, u"A"), third);
  EXPECT_EQ(root->child(3, u"a"), nullptr);
  EXPECT_EQ(root->child(1, nullptr), other);
  EXPECT_EQ(second->parent(), root);
}

TEST_F(QLXMLNode, FindPathSkipsEmptyComponents) {
  QL_xml_node* y = root->add_child(u"x")->add_child(u"y");
  EXPECT_EQ(root->find_path(u"x/y"), y);
  EXPECT_EQ(root->find_path(u"X//Y"), y);
  EXPECT_EQ(root->find_path(u"/x/y/"), y);
  EXPECT_EQ(root->find_path(u""), root);
  EXPECT_EQ(root->find_path(u"//"), root);
  EXPECT_EQ(root->find_path(u"x/z"), nullptr);
}

TEST_F(QLXMLNode, OnlyBacktrackingFindsTheSecondSiblingsChild) {
  root->add_child(u"constraints")->add_child(u"other");
  QL_xml_node* keys = root->add_child(u"constraints")->add_child(u"keys");
  EXPECT_EQ(root->find_path(u"constraints/keys"), nullptr);
  EXPECT_EQ(root->find_path_backtracking(u"constraints/keys"), keys);
  EXPECT_EQ(root->find_path_backtracking(u"CONSTRAINTS/keys"), keys);
  EXPECT_EQ(root->find_path_backtracking(u""), root);
  EXPECT_EQ(root->find_path_backtracking(u"constraints/none"), nullptr);
}

TEST_F(QLXMLNode, FindDescendantSearchesDepthFirstAndNeverItself) {
  QL_xml_node* a = root->add_child(u"a");
  QL_xml_node* deep = a->add_child(u"b")->add_child(u"target");
  root->add_child(u"target");
  EXPECT_EQ(root->find_descendant(u"TARGET"), deep);
  QL_xml_node* t = root->child(0, u"target");
  EXPECT_EQ(t->find_descendant(u"target"), nullptr);
  EXPECT_EQ(root->find_descendant(u""), nullptr);
  EXPECT_EQ(root->find_descendant(nullptr), nullptr);
}

TEST_F(QLXMLNode, InnerTextTakesOwnTextElseChildrenInOrder) {
  QL_xml_node* a = root->add_child(u"a");
  a->add_child(u"b")->set_text(u"one ");
  QL_xml_node* c = a->add_child(u"c");
  c->add_child(u"d")->set_text(u"two");
  EXPECT_EQ(owned_text(*doc, a->inner_text()), u"one two");
  c->set_text(u"own");  // a text wins over children
  EXPECT_EQ(owned_text(*doc, a->inner_text()), u"one own");
  EXPECT_EQ(owned_text(*doc, root->add_child(u"e")->inner_text()), u"");
  doc->free_text(nullptr);
}

TEST_F(QLXMLNode, SetTextAndDecodedTextAcceptTheirOwnText) {
  QL_xml_node* a = root->add_child(u"a");
  a->set_text(nullptr);
  EXPECT_EQ(str(a->text()), u"");
  a->set_text(u"x &amp; y");
  a->set_text(a->text());
  EXPECT_EQ(str(a->text()), u"x &amp; y");
  a->set_text_decoded(a->text());
  EXPECT_EQ(str(a->text()), u"x & y");
  QLXML_text_buffer encoded(u"stale");
  a->text_encoded(encoded);
  EXPECT_EQ(std::u16string(encoded.text()), u"x &amp; y");
}

TEST_F(QLXMLNode, EqualsComparesNameAndAttributesOnly) {
  QL_xml_node* a = root->add_child(u"k");
  a->set_attribute(u"id", u"V");
  a->set_text(u"one");
  a->add_child(u"c");
  QL_xml_node* b = root->add_child(u"K");
  b->set_attribute(u"ID", u"v");
  b->set_text(u"two");
  EXPECT_TRUE(a->equals(b));
  EXPECT_FALSE(a->not_equals(b));
  EXPECT_FALSE(a->equals(nullptr));
  EXPECT_FALSE(a->deep_equals(b));  // b lacks the child
  EXPECT_FALSE(b->deep_equals(a));  // a has an extra child
  b->add_child(u"C");
  EXPECT_TRUE(a->deep_equals(b));
  b->set_attribute(u"extra", u"1");
  EXPECT_FALSE(a->equals(b));
  EXPECT_FALSE(b->equals(a));
  EXPECT_FALSE(a->deep_equals(nullptr));
}

TEST_F(QLXMLNode, CloneToCopiesNameTextAndAttributesButNotChildren) {
  QL_xml_node* source = root->add_child(u"s");
  source->set_attribute(u"a", u"1");
  source->set_attribute(u"b", u"2");
  source->set_text(u"t");
  source->add_child(u"kid");
  QL_xml_node* target = root->add_child(u"target");
  QL_xml_node* copy = root->clone_to(source, target);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->parent(), target);
  EXPECT_TRUE(copy->equals(source));
  EXPECT_EQ(str(copy->text()), u"t");
  EXPECT_EQ(copy->has_children(), 0);
  EXPECT_EQ(root->clone_to(nullptr, target), nullptr);
}

TEST_F(QLXMLNode, CopyChildrenFiltersAndCopiesSubtrees) {
  QL_xml_node* source = root->add_child(u"s");
  source->add_child(u"keep")->add_child(u"deep")->set_text(u"x");
  source->add_child(u"drop");
  source->add_child(u"KEEP");
  QL_xml_node* target = root->add_child(u"t");
  ASSERT_EQ(root->copy_children(source, target, u"keep"), 1);
  EXPECT_EQ(str(target->find_path(u"keep/deep")->text()), u"x");
  EXPECT_EQ(target->child(0, u"drop"), nullptr);
  EXPECT_NE(target->child(1, u"keep"), nullptr);
}

TEST_F(QLXMLNode, CopyChildrenIntoItsOwnSubtreeIsRefused) {
  QL_xml_node* source = root->add_child(u"s");
  QL_xml_node* inside = source->add_child(u"a")->add_child(u"b");
  EXPECT_EQ(root->copy_children(source, inside, nullptr), 0);
  EXPECT_EQ(root->copy_children(source, source, nullptr), 0);
  EXPECT_EQ(inside->has_children(), 0);
  // Into an ancestor is fine: the source's children do not change.
  EXPECT_EQ(root->copy_children(source, root, nullptr), 1);
  EXPECT_NE(root->child(0, u"a"), nullptr);
}

TEST_F(QLXMLNode, DetachingANonChildChangesNothing) {
  QL_xml_node* a = root->add_child(u"a");
  QL_xml_node* b = a->add_child(u"b");
  root->detach_child(b);  // a grandchild, not a child
  EXPECT_EQ(b->parent(), a);
  EXPECT_EQ(a->child(0, nullptr), b);
  root->detach_child(nullptr);
  root->detach_child(a);
  EXPECT_EQ(a->parent(), nullptr);
  EXPECT_EQ(root->has_children(), 0);
  QL_xml_node_ptr owner(a);  // detached: ours now
  root->append_child(owner.release());
  EXPECT_EQ(root->child(0, nullptr), a);
}

TEST_F(QLXMLNode, AppendingALinkedElementMovesIt) {
  QL_xml_node* left = root->add_child(u"left");
  QL_xml_node* right = root->add_child(u"right");
  QL_xml_node* one = left->add_child(u"one");
  QL_xml_node* two = left->add_child(u"two");
  QL_xml_node* three = left->add_child(u"three");
  right->append_child(two);
  EXPECT_EQ(two->parent(), right);
  EXPECT_EQ(right->child(0, nullptr), two);
  EXPECT_EQ(left->child(0, nullptr), one);
  EXPECT_EQ(left->child(1, nullptr), three);
  EXPECT_EQ(left->child(2, nullptr), nullptr);
  right->append_child(three);  // the old tail: left's list must still append correctly
  left->add_child(u"four");
  EXPECT_EQ(str(left->child(1, nullptr)->name()), u"four");
  EXPECT_EQ(right->child(1, nullptr), three);
  // Appending a child again to its own parent moves it to the end.
  right->append_child(two);
  EXPECT_EQ(right->child(0, nullptr), three);
  EXPECT_EQ(right->child(1, nullptr), two);
}

TEST_F(QLXMLNode, AppendingAnAncestorOrItselfIsRefused) {
  QL_xml_node* a = root->add_child(u"a");
  QL_xml_node* b = a->add_child(u"b");
  b->append_child(a);
  b->append_child(b);
  b->append_child(root);
  EXPECT_EQ(a->parent(), root);
  EXPECT_EQ(b->has_children(), 0);
  EXPECT_EQ(root->find_path(u"a/b"), b);
}

TEST_F(QLXMLNode, DestroyingALinkedElementUnlinksIt) {
  QL_xml_node* a = root->add_child(u"a");
  QL_xml_node* b = root->add_child(u"b");
  a->add_child(u"inner");
  a->destroy();
  EXPECT_EQ(root->child(0, nullptr), b);
  root->add_child(u"c");
  EXPECT_EQ(str(root->child(1, nullptr)->name()), u"c");
}

TEST(QLXMLDocument, CopyDocumentCopiesElementsButNotTheRootsAttributes) {
  QL_xml_doc_ptr source = new_document();
  source->root()->set_attribute(u"encoding", u"UTF-8");
  QL_xml_node* f = source->root()->add_child(u"function");
  f->set_attribute(u"name", u"op");
  f->add_child(u"parameter")->set_text(u"1");
  QL_xml_doc_ptr target(QL_xml_doc::create());
  ASSERT_EQ(target->root(), nullptr);
  ASSERT_EQ(target->copy_document(source.get(), target.get()), 1);
  EXPECT_TRUE(target->root()->child(0, nullptr)->deep_equals(f));
  EXPECT_EQ(str(target->root()->get_attribute(u"encoding")), u"");
  EXPECT_EQ(str(target->root()->get_attribute(u"version")), u"1.0");
  EXPECT_EQ(str(target->root()->find_path(u"function/parameter")->text()), u"1");
}

TEST(QLXMLDocument, CopyDocumentFromEmptyGivesABareDeclaration) {
  QL_xml_doc_ptr empty(QL_xml_doc::create());
  QL_xml_doc_ptr target = new_document();
  target->root()->add_child(u"old");
  ASSERT_EQ(empty->copy_document(empty.get(), target.get()), 1);
  EXPECT_EQ(str(target->root()->name()), u"?xml");
  EXPECT_EQ(target->root()->has_children(), 0);
  EXPECT_EQ(target->copy_document(nullptr, target.get()), 1);
  EXPECT_EQ(target->copy_document(empty.get(), nullptr), 0);
}

TEST(QLXMLDocument, CopyDocumentOntoItselfKeepsTheContent) {
  QL_xml_doc_ptr doc = new_document();
  doc->root()->add_child(u"a")->add_child(u"b")->set_text(u"kept");
  ASSERT_EQ(doc->copy_document(doc.get(), doc.get()), 1);
  ASSERT_NE(doc->root()->find_path(u"a/b"), nullptr);
  EXPECT_EQ(str(doc->root()->find_path(u"a/b")->text()), u"kept");
}

TEST(QLXMLDocument, ClearAndCreateDocumentReplaceTheRoot) {
  QL_xml_doc_ptr doc = new_document();
  doc->root()->add_child(u"a");
  doc->clear();
  EXPECT_EQ(doc->root(), nullptr);
  doc->clear();
  ASSERT_EQ(doc->create_document(), 1);
  EXPECT_EQ(doc->root()->has_children(), 0);
}

std::u16string numbered(const char16_t* prefix, int i) {
  const std::string digits = std::to_string(i);
  return prefix + std::u16string(digits.begin(), digits.end());
}

// The names of the element's attributes in list order, values after '='.
std::vector<std::u16string> attribute_list(QL_xml_node* element) {
  std::vector<std::u16string> list;
  for (unsigned i = 0; QL_xml_attrib* a = element->attribute(i, nullptr); ++i)
    list.push_back(str(a->name()) + u"=" + str(a->value()));
  return list;
}

// Below, at and above the count where an element starts to index its attributes, the list
// behaves the same: order kept, a name in other case replaces in place with its first
// spelling, removal from head, middle and tail, re-adding appends.
TEST(QLXMLAttributes, TheListBehavesTheSameAtEverySize) {
  for (const int count : {1, 3, 8, 9, 10, 40}) {
    SCOPED_TRACE(count);
    QL_xml_doc_ptr doc = new_document();
    QL_xml_node* a = doc->root()->add_child(u"a");
    std::vector<std::u16string> expected;
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(a->set_attribute(numbered(u"k", i).c_str(), numbered(u"v", i).c_str()), 1);
      expected.push_back(numbered(u"k", i) + u"=" + numbered(u"v", i));
    }
    EXPECT_EQ(attribute_list(a), expected);

    const int middle = count / 2;
    ASSERT_EQ(a->set_attribute(numbered(u"K", middle).c_str(), u"new"), 1);
    expected[static_cast<size_t>(middle)] = numbered(u"k", middle) + u"=new";
    EXPECT_EQ(attribute_list(a), expected);
    EXPECT_EQ(str(a->get_attribute(numbered(u"K", middle).c_str())), u"new");
    EXPECT_EQ(a->attribute(0, numbered(u"K", middle).c_str()),
              a->attribute(static_cast<unsigned>(middle), nullptr));
    EXPECT_EQ(a->attribute(1, numbered(u"K", middle).c_str()), nullptr);

    a->remove_attribute(u"K0");
    expected.erase(expected.begin());
    if (count > 2) {
      a->remove_attribute(numbered(u"k", count - 1).c_str());
      expected.pop_back();
      a->remove_attribute(numbered(u"k", middle).c_str());
      expected.erase(expected.begin() + (middle - 1));
    }
    EXPECT_EQ(attribute_list(a), expected);
    EXPECT_EQ(str(a->get_attribute(u"k0")), u"");
    EXPECT_EQ(a->attribute(0, u"k0"), nullptr);

    ASSERT_EQ(a->set_attribute(u"K0", u"back"), 1);
    expected.push_back(u"K0=back");
    EXPECT_EQ(attribute_list(a), expected);

    // Only ASCII letters fold, as in every other name comparison.
    ASSERT_EQ(a->set_attribute(u"\u00c9", u"upper"), 1);
    ASSERT_EQ(a->set_attribute(u"\u00e9", u"lower"), 1);
    ASSERT_EQ(a->set_attribute(u"", u"empty"), 1);
    EXPECT_EQ(str(a->get_attribute(u"\u00c9")), u"upper");
    EXPECT_EQ(str(a->get_attribute(u"\u00e9")), u"lower");
    EXPECT_EQ(str(a->get_attribute(u"")), u"empty");

    QL_xml_node* copy = a->clone_to(a, doc->root());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(attribute_list(copy), attribute_list(a));
    EXPECT_TRUE(copy->equals(a));
  }
}

// A hostile peer can send one element with thousands of attributes: placing or finding each
// one may compare a few names per doubling of the count, not every name before it (5 000
// attributes took 12.5 million comparisons, 20 000 hung the parse for seconds).
TEST(QLXMLAttributes, ManyAttributesCostAFewNameComparisonsEach) {
  constexpr int kCount = 5000;
  constexpr uint64_t kDoublings = 13;  // 2^13 > kCount
  // A lookup, and an insertion, each descend a balanced tree at most twice its doublings.
  std::u16string text = u"<a";
  for (int i = 0; i < kCount; ++i)
    text += u" " + numbered(u"n", i) + u"=\"" + numbered(u"", i) + u"\"";
  text += u" N7=\"again\"/>";
  QL_xml_doc_ptr doc(QL_xml_doc::create());
  const uint64_t beforeParse = QLXML_node::attribute_name_comparisons();
  ASSERT_EQ(doc->load_text(text.c_str()), 1);
  EXPECT_LE(QLXML_node::attribute_name_comparisons() - beforeParse,
            kCount * (2 * (2 * kDoublings + 1)));

  QL_xml_node* a = doc->root()->child(0, u"a");
  ASSERT_NE(a, nullptr);
  const uint64_t beforeLookups = QLXML_node::attribute_name_comparisons();
  int wrong = 0;
  for (int i = 0; i < kCount; ++i)
    if (str(a->get_attribute(numbered(u"N", i).c_str())) != (i == 7 ? u"again" : numbered(u"", i)))
      ++wrong;
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(QLXML_node::attribute_name_comparisons() - beforeLookups,
            kCount * (2 * kDoublings + 1));
  EXPECT_EQ(str(a->attribute(7, nullptr)->name()), u"n7");
  EXPECT_EQ(str(a->attribute(kCount - 1, nullptr)->name()), numbered(u"n", kCount - 1));
  EXPECT_EQ(a->attribute(kCount, nullptr), nullptr);
}

}  // namespace
