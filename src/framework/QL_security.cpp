#include "framework/QL_security.h"

#include <memory>

#include "framework/QL_trace.h"
#include "platform/sddl.h"
#include "platform/synch.h"

namespace {

// SY and BA: GENERIC_ALL; AU: SYNCHRONIZE plus the modify-state bits of mutexes (0x1),
// events and timers (0x2). Protected, so nothing is inherited into it.
const WCHAR kDescriptor[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100003;;;AU)";

}  // namespace

SECURITY_ATTRIBUTES* QL_make_security_attributes() {
  QL_trace(u"QL_make_security_attributes", 0);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kDescriptor, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    QL_trace_last_error(u"QL_make_security_attributes");
    return nullptr;
  }
  auto attributes = std::make_unique<SECURITY_ATTRIBUTES>();
  attributes->nLength = sizeof(SECURITY_ATTRIBUTES);
  attributes->lpSecurityDescriptor = descriptor;
  attributes->bInheritHandle = TRUE;
  return attributes.release();
}

void QL_free_security_attributes(SECURITY_ATTRIBUTES* attributes) {
  QL_trace(u"QL_free_security_attributes", 0);
  if (attributes == nullptr) return;
  LocalFree(attributes->lpSecurityDescriptor);
  delete attributes;
}
