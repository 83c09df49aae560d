// Security descriptors as their SDDL text: made, checked for shape and freed; named
// objects record the text.
#include <cstdlib>
#include <cstring>

#include "platform/sddl.h"

namespace {

constexpr uint32_t kMagic = 0x53444454;  // "SDDT"

struct Descriptor {
  uint32_t magic;
  uint32_t chars;
  char16_t text[1];
};

// "O:", "G:", "D:" and "S:" parts, the ACEs in balanced parentheses.
bool well_formed(const char16_t* text) {
  if (text == nullptr || text[0] == u'\0') return false;
  if (!(text[1] == u':' &&
        (text[0] == u'O' || text[0] == u'G' || text[0] == u'D' || text[0] == u'S')))
    return false;
  int depth = 0;
  for (const char16_t* p = text; *p != u'\0'; ++p) {
    if (*p == u'(' && ++depth > 1) return false;
    if (*p == u')' && --depth < 0) return false;
  }
  return depth == 0;
}

}  // namespace

extern "C" BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(
    LPCWSTR text, DWORD revision, PSECURITY_DESCRIPTOR* descriptor, ULONG* size) {
  if (descriptor == nullptr || revision != SDDL_REVISION_1 || !well_formed(text)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t chars = 0;
  while (text[chars] != u'\0') ++chars;
  const size_t bytes = sizeof(Descriptor) + chars * sizeof(char16_t);
  auto* d = static_cast<Descriptor*>(LocalAlloc(LPTR, bytes));
  if (d == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  d->magic = kMagic;
  d->chars = static_cast<uint32_t>(chars);
  std::memcpy(d->text, text, chars * sizeof(char16_t));
  *descriptor = d;
  if (size != nullptr) *size = static_cast<ULONG>(bytes);
  return TRUE;
}

namespace zph::platform {

const char16_t* security_descriptor_text(PSECURITY_DESCRIPTOR descriptor) {
  auto* d = static_cast<const Descriptor*>(descriptor);
  return (d != nullptr && d->magic == kMagic) ? d->text : nullptr;
}

}  // namespace zph::platform
