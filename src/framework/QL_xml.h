// The framework's XML document model: a document owns one root element (the "?xml"
// declaration), elements own their attributes and children. Names, and the values that
// lookups compare, match ignoring case. Slot order of each interface is fixed.
#pragma once

#include <memory>

#include "framework/QLXML_text_buffer.h"
#include "platform/win32.h"

class QL_xml_attrib {
 public:
  virtual const WCHAR* name() = 0;
  virtual const WCHAR* value() = 0;

 protected:
  ~QL_xml_attrib() = default;
};

class QL_xml_node {
 public:
  virtual const WCHAR* name() = 0;
  // The index-th attribute whose name matches (every attribute when name is null).
  virtual QL_xml_attrib* attribute(unsigned index, const WCHAR* name) = 0;
  virtual int set_attribute(const WCHAR* name, const WCHAR* value) = 0;
  virtual int set_attribute_decoded(const WCHAR* name, const WCHAR* value) = 0;
  virtual void remove_attribute(const WCHAR* name) = 0;
  // "" when there is no such attribute, never null.
  virtual const WCHAR* get_attribute(const WCHAR* name) = 0;
  virtual const WCHAR* text() = 0;
  virtual void set_text(const WCHAR* text) = 0;
  virtual void set_text_decoded(const WCHAR* text) = 0;
  // A new heap text; free it with QL_xml_doc::free_text.
  virtual WCHAR* inner_text() = 0;
  virtual int has_children() = 0;
  // The index-th child whose name matches (any child when name is null).
  virtual QL_xml_node* child(unsigned index, const WCHAR* name) = 0;
  virtual QL_xml_node* find_descendant(const WCHAR* name) = 0;
  virtual QL_xml_node* add_child(const WCHAR* name) = 0;
  // Moves the element to the end of this element's children (from wherever it was).
  virtual void append_child(QL_xml_node* element) = 0;
  // The element then belongs to the caller.
  virtual void detach_child(QL_xml_node* element) = 0;
  virtual QL_xml_node* child_by_attribute(const WCHAR* name, const WCHAR* value) = 0;
  virtual QL_xml_node* find_path(const WCHAR* path) = 0;
  virtual QL_xml_node* find_path_backtracking(const WCHAR* path) = 0;
  virtual QL_xml_node* parent() = 0;
  // These two work on their arguments; the element they are called on plays no part.
  virtual QL_xml_node* clone_to(QL_xml_node* source, QL_xml_node* target_parent) = 0;
  virtual int copy_children(QL_xml_node* source, QL_xml_node* target_parent,
                            const WCHAR* filter) = 0;
  // Frees the element with its whole subtree.
  virtual void destroy() = 0;
  // Name and attributes only; texts and children are not compared.
  virtual bool equals(QL_xml_node* other) = 0;
  virtual bool not_equals(QL_xml_node* other) = 0;
  virtual bool deep_equals(QL_xml_node* other) = 0;
  virtual void text_encoded(QLXML_text_buffer& out) = 0;

 protected:
  ~QL_xml_node() = default;
};

class QL_xml_doc {
 public:
  // An empty document (no root); end it with release. Null when it cannot be allocated.
  static QL_xml_doc* create();

  virtual void free_text(WCHAR* text) = 0;
  virtual void release() = 0;
  virtual void clear() = 0;
  virtual int create_document() = 0;
  virtual int load_text(const WCHAR* text) = 0;
  virtual int load_file(const WCHAR* path) = 0;
  virtual int load_handle(HANDLE file) = 0;
  // A new heap text, U+FEFF first; free it with free_text.
  virtual WCHAR* to_text() = 0;
  virtual int save_file(const WCHAR* path) = 0;
  virtual int save_handle(HANDLE file) = 0;
  virtual QL_xml_node* root() = 0;
  // Replaces target's content with a copy of source's elements; this document plays no part.
  virtual int copy_document(QL_xml_doc* source, QL_xml_doc* target) = 0;
  virtual ~QL_xml_doc() = default;
};

// Owners for documents and for elements that belong to no tree.
struct QL_xml_doc_releaser {
  void operator()(QL_xml_doc* doc) const {
    if (doc != nullptr) doc->release();
  }
};
using QL_xml_doc_ptr = std::unique_ptr<QL_xml_doc, QL_xml_doc_releaser>;

struct QL_xml_node_destroyer {
  void operator()(QL_xml_node* node) const {
    if (node != nullptr) node->destroy();
  }
};
using QL_xml_node_ptr = std::unique_ptr<QL_xml_node, QL_xml_node_destroyer>;
