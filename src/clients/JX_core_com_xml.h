// One request or reply document of the core-service call: builds the request's `function`
// element with its `parameter` elements, and reads the results of a reply.
#pragma once

#include <cstdint>
#include <string>

#include "base/SecureBuffer.h"
#include "framework/QL_string.h"
#include "framework/QL_xml.h"
#include "platform/oleauto.h"

class JX_core_com_xml {
 public:
  // std::bad_alloc when the document cannot be created.
  JX_core_com_xml();
  ~JX_core_com_xml();
  JX_core_com_xml(const JX_core_com_xml&) = delete;
  JX_core_com_xml& operator=(const JX_core_com_xml&) = delete;

  void set_function(const WCHAR* name);
  // Each appends one `parameter` to `function`; nothing when there is no `function`.
  void add_parameter(const WCHAR* name, const WCHAR* text);
  void add_parameter(const WCHAR* name, int64_t number);
  // The payload form: no text, a `serialised_payload` child whose `data` is the Base64.
  void add_parameter(const WCHAR* name, const std::string& bytes);

  // The scrambled request text, kept until the next serialisation or the object's end.
  // Null when it cannot be made.
  const WCHAR* get_request();
  // False for a null reply or one that does not unscramble or parse.
  bool read_result(BSTR reply);
  // The reply document's text, not scrambled, kept like get_request's.
  const WCHAR* get_document_text();
  // The text of the root's `value` child.
  bool get_result_string(QL_string& out);
  // 1 for "true"/"1", 0 for "false"/"0" (ignoring case); -1 when `value` is missing or holds
  // anything else, so that a failure never reads as the answer "false".
  int get_result_bool();
  // Decodes `asymKkeyPair`'s `publicKey` and `privateKey` values into the buffers.
  bool get_result_key_pair(vyr::zph::base::SecureBuffer& public_key,
                           vyr::zph::base::SecureBuffer& private_key);

 private:
  QL_xml_node* function_node();
  // A new `parameter` of `function` with its name; null when there is no `function`.
  QL_xml_node* new_parameter(const WCHAR* name);
  void free_texts();

  QL_xml_doc_ptr m_doc;
  BSTR m_request = nullptr;
  WCHAR* m_document_text = nullptr;
};
