// The policy values the dialog bridge reads, answered by the policy object.
#pragma once

#include "framework/QL_string.h"

namespace vyr::zph::authprovider {

class iUiPolicy {
 public:
  virtual ~iUiPolicy() = default;
  // False when the key has no value; *out is then unchanged.
  virtual bool getBool(const QL_string& key, bool* out) = 0;
  // The raw text (Base64 where the key holds a message); false when the key has no value.
  virtual bool getString(const QL_string& key, QL_string& out) = 0;
};

}  // namespace vyr::zph::authprovider
