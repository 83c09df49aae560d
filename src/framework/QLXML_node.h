// An element: name, text, ordered attributes and ordered children. An element belongs to
// its parent's child list, to a document as its root, or (detached) to whoever holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "framework/QLXML_attrib.h"
#include "framework/QLXML_text_buffer.h"
#include "framework/QL_xml.h"

class QLXML_node final : public QL_xml_node {
 public:
  // A new detached element with no text, attributes or children; null when it cannot be
  // allocated. A null name counts as "".
  static QLXML_node* create(const WCHAR* name);
  // Every element of the system is a QLXML_node.
  static QLXML_node* from(QL_xml_node* node) { return static_cast<QLXML_node*>(node); }

  const WCHAR* name() override;
  QL_xml_attrib* attribute(unsigned index, const WCHAR* name) override;
  int set_attribute(const WCHAR* name, const WCHAR* value) override;
  int set_attribute_decoded(const WCHAR* name, const WCHAR* value) override;
  void remove_attribute(const WCHAR* name) override;
  const WCHAR* get_attribute(const WCHAR* name) override;
  const WCHAR* text() override;
  void set_text(const WCHAR* text) override;
  void set_text_decoded(const WCHAR* text) override;
  WCHAR* inner_text() override;
  int has_children() override;
  QL_xml_node* child(unsigned index, const WCHAR* name) override;
  QL_xml_node* find_descendant(const WCHAR* name) override;
  QL_xml_node* add_child(const WCHAR* name) override;
  void append_child(QL_xml_node* element) override;
  void detach_child(QL_xml_node* element) override;
  QL_xml_node* child_by_attribute(const WCHAR* name, const WCHAR* value) override;
  QL_xml_node* find_path(const WCHAR* path) override;
  QL_xml_node* find_path_backtracking(const WCHAR* path) override;
  QL_xml_node* parent() override;
  QL_xml_node* clone_to(QL_xml_node* source, QL_xml_node* target_parent) override;
  int copy_children(QL_xml_node* source, QL_xml_node* target_parent, const WCHAR* filter) override;
  void destroy() override;
  bool equals(QL_xml_node* other) override;
  bool not_equals(QL_xml_node* other) override;
  bool deep_equals(QL_xml_node* other) override;
  void text_encoded(QLXML_text_buffer& out) override;

  // Walking the lists without the index lookups (writer, parser).
  QLXML_node* first_child() const { return m_first_child; }
  QLXML_node* next_sibling() const { return m_next_sibling; }
  QLXML_attrib* first_attribute() const { return m_first_attribute; }
  bool has_attributes() const { return m_first_attribute != nullptr; }
  // True when the element is named "?xml" (ignoring case).
  bool is_declaration() const;
  // How many attribute names the attribute lookups have compared on this thread: tests and
  // benches read it to see that a lookup stays cheap however many attributes an element has.
  static uint64_t attribute_name_comparisons();

 private:
  explicit QLXML_node(const WCHAR* name);
  ~QLXML_node();
  // True when node is this element or one of its ancestors.
  bool is_self_or_ancestor(const QLXML_node* node) const;
  QLXML_attrib* find_attribute(const WCHAR* name) const;
  // Links a new attribute after the last one and indexes it.
  void append_attribute(QLXML_attrib* added);
  void unindex_attribute(const QLXML_attrib* removed);
  void append_inner_text(QLXML_text_buffer& out) const;

  QLXML_node* m_first_child = nullptr;
  QLXML_node* m_next_sibling = nullptr;
  QLXML_node* m_parent = nullptr;
  QLXML_text_buffer m_name;
  QLXML_text_buffer m_text;
  QLXML_attrib* m_first_attribute = nullptr;
  // Keeps appending linear for long child lists.
  QLXML_node* m_last_child = nullptr;
  // The same for long attribute lists: the last attribute, the count, and past a few
  // attributes an index by name, so a hostile element of many attributes parses in linear
  // time. The index only speeds lookups up: without it (too few, or no memory) they walk.
  struct attribute_index;
  QLXML_attrib* m_last_attribute = nullptr;
  size_t m_attribute_count = 0;
  std::unique_ptr<attribute_index> m_attribute_index;
};
