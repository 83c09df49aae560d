// The certificate stores under the root that the chain engine and the revocation check read:
// "Root" holds trust anchors, "CA" intermediate certificates; the machine has one of each and
// every user (by SID) one of each. Certificates are kept as DER files, one per certificate.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace zph::platform {

enum class CertStoreLocation { LocalMachine, CurrentUser };

// Adds a DER certificate to a store ("Root" or "CA") of the machine or of the process user;
// false when the bytes are not one certificate or the store name is another.
ZPH_PLATFORM_API bool add_store_certificate(CertStoreLocation location, const std::string& store,
                                            const void* der, size_t length);
// Trusts a CA for the process user: its certificate becomes a trust anchor.
ZPH_PLATFORM_API bool add_trusted_ca(const void* der, size_t length);
// The DER certificates of a store.
ZPH_PLATFORM_API std::vector<std::vector<BYTE>> store_certificates(CertStoreLocation location,
                                                                   const std::string& store);

}  // namespace zph::platform
