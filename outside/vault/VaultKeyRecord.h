// A key record on the wire: fields 2 (GUID), 3, 4, 5, 6, 7 and 8, at a request's top level
// or nested in one field 2 of the listing.
#pragma once

#include <array>
#include <cstdint>

#include "VaultStore.h"
#include "VaultWire.h"

namespace zph::vault {

// False when a required field (2 of 16 bytes, 3 up to 0xFF, 8) is missing or a field is bad.
bool decode_key(const WireReader& body, VaultKey* key);
bool read_guid(const WireReader& body, std::array<uint8_t, 16>* guid);
void write_key_fields(WireWriter& out, const VaultKey& key);
// The record nested in one field 2.
void write_key(WireWriter& out, const VaultKey& key);

}  // namespace zph::vault
