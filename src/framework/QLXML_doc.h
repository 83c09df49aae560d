// A document: owns its root element, the "?xml" declaration, whose children are the
// document's elements.
#pragma once

#include "framework/QLXML_node.h"
#include "framework/QL_xml.h"

class QLXML_doc final : public QL_xml_doc {
 public:
  void free_text(WCHAR* text) override;
  void release() override;
  void clear() override;
  int create_document() override;
  int load_text(const WCHAR* text) override;
  int load_file(const WCHAR* path) override;
  int load_handle(HANDLE file) override;
  WCHAR* to_text() override;
  int save_file(const WCHAR* path) override;
  int save_handle(HANDLE file) override;
  QL_xml_node* root() override;
  int copy_document(QL_xml_doc* source, QL_xml_doc* target) override;
  ~QLXML_doc() override;

  // The core of load_handle: UTF-16LE after FF FE, else 8-bit text in the declared code
  // page. 1 success, 0 failure.
  int load_bytes(const BYTE* data, size_t size);

 private:
  friend class QL_xml_doc;
  QLXML_doc() = default;
  // Serialised text, U+FEFF first.
  void serialise(QLXML_text_buffer& out);

  QLXML_node* m_root = nullptr;
};
