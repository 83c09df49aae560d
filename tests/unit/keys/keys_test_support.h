// Shared values for the key tests.
#pragma once

#include <cstring>
#include <string>

#include "clients/JX_encryption_key.h"
#include "clients/JX_key_id.h"
#include "framework/QLXML_node.h"
#include "framework/QL_xml.h"
#include "platform/guid.h"
#include "unit/xml/xml_test_support.h"

namespace keys_test {

// {3F2504E0-4F89-11D3-9A0C-0305E82C3301}
constexpr GUID kGuidA = {
    0x3F2504E0, 0x4F89, 0x11D3, {0x9A, 0x0C, 0x03, 0x05, 0xE8, 0x2C, 0x33, 0x01}};
// {00000001-0002-0003-0405-060708090A0B}
constexpr GUID kGuidB = {
    0x00000001, 0x0002, 0x0003, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}};

inline bool same_bytes(const GUID* a, const GUID& b) {
  return a != nullptr && std::memcmp(a, &b, sizeof(GUID)) == 0;
}

inline std::u16string text_or_none(bool present, const WCHAR* text) {
  if (!present) return u"<none>";
  return text == nullptr ? u"<null>" : std::u16string(text);
}

inline std::u16string provider_of(const JX_key_id& id) {
  const WCHAR* text = nullptr;
  bool present = id.get_provider_id(&text);
  return text_or_none(present, text);
}

inline std::u16string context_of(const JX_key_id& id) {
  const WCHAR* text = nullptr;
  bool present = id.get_key_context(&text);
  return text_or_none(present, text);
}

inline QLXML_node* root_of(QL_xml_doc& doc) { return QLXML_node::from(doc.root()); }

// A whole serialised document: the mark, the declaration, then body.
inline std::string expected_document(const std::u16string& body) {
  return xml_test::utf16le_bytes(u"\uFEFF<?xml version=\"1.0\"?>\r\n" + body);
}

// A key of this provider with the attributes every written key needs.
inline JX_encryption_key provider_key(const WCHAR* algorithm, int strength, const WCHAR* name,
                                      const GUID& guid, const WCHAR* key_context) {
  JX_encryption_key key;
  key.set_algorithm(algorithm, strength);
  key.set_name(name);
  key.set_key_id(JX_key_id(&guid, u"ZPH Auth Provider", key_context));
  return key;
}

}  // namespace keys_test
