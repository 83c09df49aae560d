/*
 * Writes the list as one "keys" element under the caller's node and lets each key add its own
 * element there, in list order.
 */
#include "clients/JX_encryption_keys.h"

#include <new>

#include "framework/QLXML_node.h"
#include "framework/QL_trace.h"

HRESULT JX_encryption_keys::to_xml(QLXML_node* parent, bool with_secret) {
  QL_trace(u"JX_encryption_keys::to_xml", 0);
  if (parent == nullptr) return E_INVALIDARG;
  QL_xml_node* keys = nullptr;
  try {
    keys = parent->add_child(u"keys");
  } catch (const std::bad_alloc&) {
    keys = nullptr;
  }
  if (keys == nullptr) {
    QL_trace_message(u"JX_encryption_keys::to_xml", u"Inserting keys node failed\n");
    return E_OUTOFMEMORY;
  }
  for (JX_encryption_key& key : *this) {
    const HRESULT hr = key.to_xml(QLXML_node::from(keys), with_secret);
    // A success code other than S_OK ends the loop too, and elements already added stay in the
    // tree.
    if (hr != S_OK) return hr;
  }
  return S_OK;
}
