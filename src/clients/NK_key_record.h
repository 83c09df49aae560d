// A key as the vault driver's key record carries it: GUID, algorithm byte, secret, the key
// id's provider id and key context, name and the user-personal-key flag. Each optional part
// is present or absent, as on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/SecureBuffer.h"
#include "platform/guid.h"

struct NK_key_record {
  // Absent for a key without an id, or with the null id: such a key cannot be written.
  std::optional<GUID> guid;
  std::optional<uint8_t> algorithm;
  vyr::zph::base::SecureBuffer secret;  // wiped when the record goes
  std::optional<std::u16string> provider_id;
  std::optional<std::u16string> key_context;
  std::optional<std::u16string> name;
  bool user_personal_key = false;
};
