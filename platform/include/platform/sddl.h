// Security descriptors, carried as their SDDL text. Named objects record the descriptor
// they were created with; nothing enforces it.
#pragma once

#include "platform/localmem.h"
#include "platform/win32.h"

typedef void* PSECURITY_DESCRIPTOR;
#define SDDL_REVISION_1 1u

extern "C" {
// The descriptor is freed with LocalFree.
ZPH_PLATFORM_API BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(
    LPCWSTR text, DWORD revision, PSECURITY_DESCRIPTOR* descriptor, ULONG* size);
}

namespace zph::platform {

// The SDDL text of a descriptor made above; null when it is not one.
ZPH_PLATFORM_API const char16_t* security_descriptor_text(PSECURITY_DESCRIPTOR descriptor);

}  // namespace zph::platform
