// Feeds arbitrary file bytes to the XML loader (code-page detection, parser, decoder), then
// writes and reloads what loaded. Only crashes and sanitizer reports count as findings:
// the dialect does not promise that every loaded tree survives a round trip.
#include <cstddef>
#include <cstdint>

#include "framework/QLXML_doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QL_xml_doc_ptr doc(QL_xml_doc::create());
  if (doc == nullptr) return 0;
  auto& loader = static_cast<QLXML_doc&>(*doc);
  if (loader.load_bytes(data, size) == 0) return 0;
  WCHAR* text = doc->to_text();
  QL_xml_doc_ptr again(QL_xml_doc::create());
  again->load_text(text);
  doc->free_text(text);
  if (QL_xml_node* root = again->root()) {
    root->deep_equals(doc->root());
    again->free_text(root->inner_text());
    root->find_path_backtracking(u"a/b");
  }
  return 0;
}
