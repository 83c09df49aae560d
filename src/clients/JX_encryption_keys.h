// An ordered list of keys, as the vault reports them and the host reads them.
#pragma once

#include <vector>

#include "clients/JX_encryption_key.h"
#include "platform/win32.h"

class QLXML_node;

class JX_encryption_keys : public std::vector<JX_encryption_key> {
 public:
  using std::vector<JX_encryption_key>::vector;
  virtual ~JX_encryption_keys() = default;

  // One "keys" element under parent holding each key in order; stops at the first key that
  // cannot be written and answers its result.
  virtual HRESULT to_xml(QLXML_node* parent, bool with_secret);
};
