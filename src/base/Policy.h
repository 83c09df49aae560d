// The policy reader: answers one policy key at a time from the policy document of the core
// service, fetched on the first query and kept for the object's life. Boolean and integer
// queries fall back to the built-in defaults; text queries read the document only.
// Each user of policy values makes its own reader; one reader serves one thread.
#pragma once

#include "framework/QL_string.h"
#include "framework/QL_xml.h"

namespace vyr::zph::base {

class Policy {
 public:
  Policy();
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;
  virtual ~Policy();

  // Fetches the document unless one is held; a failed fetch leaves none, so the next query
  // tries again.
  void load();

  // Each getter writes its out-parameter only when it answers true.
  // True in any capitalisation is true; any other text is false.
  bool getBool(const QL_string& key, bool* out);
  // The leading signed decimal number after white space; 0 when there is none, the nearest
  // int when it does not fit. The key still counts as found.
  bool getInt(const QL_string& key, int* out);
  // The document's text for the key ("" for an element without text); never a default.
  bool getString(const QL_string& key, QL_string& out);

 private:
  // The document's element for the key, or null.
  QL_xml_node* findElement(const QL_string& key);
  // The value from the document, else (withDefault) from the built-in defaults.
  bool lookup(const QL_string& key, bool withDefault, QL_string& value);

  QL_xml_doc_ptr m_document;
};

}  // namespace vyr::zph::base
