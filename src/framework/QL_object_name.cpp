/*
 * Builds the prefixed name in one new buffer that the caller owns.
 */
#include "framework/QL_object_name.h"

#include <cstring>

#include "framework/QL_trace.h"
#include "platform/text.h"

QL_wide_text QL_make_object_name(const WCHAR* name, bool global) {
  QL_trace(u"QL_make_object_name", 0);
  if (name == nullptr) return nullptr;
  const WCHAR* prefix = global ? u"Global\\" : u"Local\\";
  const size_t prefix_length = wcslen(prefix);
  const size_t name_length = wcslen(name);
  // For "Local\" and "abc" this is 6 + 3 + 1 = 10 characters; the second copy brings the
  // terminator along.
  QL_wide_text full(new WCHAR[prefix_length + name_length + 1]);
  std::memcpy(full.get(), prefix, prefix_length * sizeof(WCHAR));
  std::memcpy(full.get() + prefix_length, name, (name_length + 1) * sizeof(WCHAR));
  return full;
}
