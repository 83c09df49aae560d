// Small helpers for the XML tests: documents owned by the test, and texts compared as the
// UTF-16LE bytes that reach files and peers.
#pragma once

#include <string>

#include "framework/QL_xml.h"

namespace xml_test {

inline QL_xml_doc_ptr new_document() {
  QL_xml_doc_ptr doc(QL_xml_doc::create());
  doc->create_document();
  return doc;
}

inline std::string utf16le_bytes(const std::u16string& text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// The document's serialised text as UTF-16LE bytes.
inline std::string serialised_bytes(QL_xml_doc& doc) {
  WCHAR* text = doc.to_text();
  std::u16string copy(text);
  doc.free_text(text);
  return utf16le_bytes(copy);
}

inline std::u16string owned_text(QL_xml_doc& doc, WCHAR* text) {
  std::u16string copy(text);
  doc.free_text(text);
  return copy;
}

}  // namespace xml_test
