/*
 * Builds the XML request for a core call and reads the reply, both in one document object. A
 * request starts with set_function, gains its parameters and is serialised and scrambled by
 * get_request; read_result then unscrambles and loads the reply, and the getters work on that.
 * Texts handed out stay owned by this object, and one cleanup routine drops them before the next
 * serialisation and at the end.
 */
#include "clients/JX_core_com_xml.h"

#include <new>

#include "clients/QL_scramble_text.h"
#include "framework/QL_trace.h"
#include "platform/text.h"

namespace {

// Lets callers pass null for a missing text, which then appears as an empty one in the document.
const WCHAR* text_or_empty(const WCHAR* text) { return text != nullptr ? text : u""; }

// Decodes a key's Base64 into the buffer; the decoded temporary is wiped on every path.
bool assign_key(QL_xml_node* key, vyr::zph::base::SecureBuffer& out) {
  if (key == nullptr) return false;
  const QL_string base64(key->get_attribute(u"value"));
  uint8_t* bytes = nullptr;
  unsigned length = 0;
  if (!base64.base64_to_bytes(&bytes, &length, 0)) return false;
  // A local object does the wiping because out.assign may throw; its destructor runs then as well.
  // It is made after a successful decode, when bytes and length are known to be set.
  struct Wipe {
    uint8_t* bytes;
    unsigned length;
    ~Wipe() { QL_free_bytes(bytes, length); }
  } wipe{bytes, length};
  // A key without bytes is no key.
  if (length == 0) return false;
  out.assign(bytes, length);
  return true;
}

}  // namespace

JX_core_com_xml::JX_core_com_xml() : m_doc(QL_xml_doc::create()) {
  QL_trace(u"JX_core_com_xml::JX_core_com_xml", 0);
  // The other methods use m_doc without a test, so an object without a document must not come into
  // being.
  if (m_doc == nullptr) throw std::bad_alloc();
}

JX_core_com_xml::~JX_core_com_xml() {
  QL_trace(u"JX_core_com_xml::~JX_core_com_xml", 0);
  free_texts();
}

// The serialised text came from m_doc and goes back through it, so this must run while m_doc is
// alive; the destructor's body does, as members are destroyed after it. Setting both pointers to
// null makes a repeated call harmless.
void JX_core_com_xml::free_texts() {
  SysFreeString(m_request);
  m_request = nullptr;
  if (m_document_text != nullptr) m_doc->free_text(m_document_text);
  m_document_text = nullptr;
}

void JX_core_com_xml::set_function(const WCHAR* name) {
  QL_trace(u"JX_core_com_xml::set_function", 0);
  // Has to run before the parameters are added, since it creates the `function` element they hang
  // on. If the document cannot be created, the method returns without adding one.
  if (m_doc->create_document() == 0) return;
  QL_xml_node* function = m_doc->root()->add_child(u"function");
  if (function != nullptr) function->set_attribute(u"name", name);
}

QL_xml_node* JX_core_com_xml::function_node() {
  QL_xml_node* root = m_doc->root();
  return root != nullptr ? root->child(0, u"function") : nullptr;
}

QL_xml_node* JX_core_com_xml::new_parameter(const WCHAR* name) {
  QL_trace(u"JX_core_com_xml::add_parameter", 0);
  QL_xml_node* function = function_node();
  QL_xml_node* parameter = function != nullptr ? function->add_child(u"parameter") : nullptr;
  if (parameter != nullptr) parameter->set_attribute(u"name", name);
  return parameter;
}

void JX_core_com_xml::add_parameter(const WCHAR* name, const WCHAR* text) {
  if (QL_xml_node* parameter = new_parameter(name)) parameter->set_text(text_or_empty(text));
}

void JX_core_com_xml::add_parameter(const WCHAR* name, int64_t number) {
  // The cast makes the argument match %lld even where int64_t is a different type from long long.
  const QL_stringf text(u"%lld", static_cast<long long>(number));
  add_parameter(name, text.wstr());
}

void JX_core_com_xml::add_parameter(const WCHAR* name, const std::string& bytes) {
  QL_xml_node* parameter = new_parameter(name);
  if (parameter == nullptr) return;
  QL_xml_node* payload = parameter->add_child(u"serialised_payload");
  if (payload == nullptr) return;
  // Base64 lets bytes of any value, zeros included, travel in an XML attribute.
  const QL_string base64(reinterpret_cast<const uint8_t*>(bytes.data()),
                         static_cast<unsigned>(bytes.size()), 0);
  payload->set_attribute(u"data", text_or_empty(base64.wstr()));
}

const WCHAR* JX_core_com_xml::get_request() {
  QL_trace(u"JX_core_com_xml::get_request", 0);
  // Invalidates a pointer returned by an earlier get_request or get_document_text.
  free_texts();
  WCHAR* text = m_doc->to_text();
  if (text == nullptr) return nullptr;
  const HRESULT hr = QL_scramble_text(text, &m_request);
  // The unscrambled text is released at once, whether or not scrambling worked; only the scrambled
  // form is kept.
  m_doc->free_text(text);
  return SUCCEEDED(hr) ? m_request : nullptr;
}

bool JX_core_com_xml::read_result(BSTR reply) {
  QL_trace(u"JX_core_com_xml::read_result", 0);
  if (reply == nullptr) return false;
  BSTR text = nullptr;
  if (FAILED(QL_unscramble_text(reply, &text))) {
    QL_trace_message(u"JX_core_com_xml::read_result", u"Error decoding result string!\n");
    return false;
  }
  const int loaded = m_doc->load_text(text);
  SysFreeString(text);  // wipes the plain reply, which may hold a private key
  return loaded != 0;
}

const WCHAR* JX_core_com_xml::get_document_text() {
  QL_trace(u"JX_core_com_xml::get_document_text", 0);
  // This also frees the request text, so a pointer from get_request must no longer be in use.
  free_texts();
  m_document_text = m_doc->to_text();
  return m_document_text;
}

bool JX_core_com_xml::get_result_string(QL_string& out) {
  QL_trace(u"JX_core_com_xml::get_result_string", 0);
  QL_xml_node* root = m_doc->root();
  QL_xml_node* value = root != nullptr ? root->child(0, u"value") : nullptr;
  if (value == nullptr) {
    QL_trace_message(u"JX_core_com_xml::get_result_string", u"Unable to find value node!\n");
    return false;
  }
  // An empty `value` element succeeds with an empty text; only a missing one is a failure.
  out.assign(text_or_empty(value->text()));
  return true;
}

int JX_core_com_xml::get_result_bool() {
  QL_trace(u"JX_core_com_xml::get_result_bool", 0);
  QL_string value;
  if (!get_result_string(value)) return -1;
  if (value.equals_nocase(u"true") || value.equals(u"1")) return 1;
  if (value.equals_nocase(u"false") || value.equals(u"0")) return 0;
  QL_trace_message(u"JX_core_com_xml::get_result_bool", u"Return value is not of type BOOL!\n");
  return -1;
}

bool JX_core_com_xml::get_result_key_pair(vyr::zph::base::SecureBuffer& public_key,
                                          vyr::zph::base::SecureBuffer& private_key) {
  QL_trace(u"JX_core_com_xml::get_result_key_pair", 0);
  QL_xml_node* root = m_doc->root();
  QL_xml_node* pair = root != nullptr ? root->child(0, u"asymKkeyPair") : nullptr;
  if (pair == nullptr) return false;
  // Stops at the first key that cannot be decoded. If that is the private one, public_key has been
  // assigned although the result is false.
  if (!assign_key(pair->child(0, u"publicKey"), public_key)) return false;
  return assign_key(pair->child(0, u"privateKey"), private_key);
}
