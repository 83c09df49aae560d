#include "VaultKeyRecord.h"

#include <cstring>

#include "VaultProtocol.h"

namespace zph::vault {

namespace {

// An optional text field, kept as its bytes once it reads as text.
bool optional_text(const WireReader& body, uint32_t field, std::optional<std::string>* out) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  WireResult r = body.find_bytes(field, &data, &size);
  if (r == WireResult::kMissing) return true;
  if (r == WireResult::kMalformed || !decode_text(data, size)) return false;
  out->emplace(reinterpret_cast<const char*>(data), size);
  return true;
}

}  // namespace

bool read_guid(const WireReader& body, std::array<uint8_t, 16>* guid) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (body.find_bytes(kFieldGuid, &data, &size) != WireResult::kFound || size != guid->size())
    return false;
  std::memcpy(guid->data(), data, size);
  return true;
}

bool decode_key(const WireReader& body, VaultKey* key) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (body.find_varint(kFieldAlgorithm, &key->algorithm) != WireResult::kFound ||
      key->algorithm > 0xFF)
    return false;
  if (body.find_bytes(kFieldSecret, &data, &size) != WireResult::kFound) return false;
  key->secret.assign(data, data + size);
  if (!read_guid(body, &key->guid)) return false;
  if (!optional_text(body, kFieldProviderId, &key->provider_id) ||
      !optional_text(body, kFieldKeyContext, &key->key_context) ||
      !optional_text(body, kFieldName, &key->name))
    return false;
  uint32_t personal = 0;
  WireResult r = body.find_varint(kFieldPersonal, &personal);
  if (r == WireResult::kMalformed) return false;
  if (r == WireResult::kFound) key->personal = personal;
  return true;
}

void write_key_fields(WireWriter& record, const VaultKey& key) {
  record.field_bytes(kFieldGuid, key.guid.data(), key.guid.size());
  record.field_varint(kFieldAlgorithm, key.algorithm);
  if (key.provider_id) record.field_bytes(kFieldProviderId, *key.provider_id);
  if (key.key_context) record.field_bytes(kFieldKeyContext, *key.key_context);
  if (key.name) record.field_bytes(kFieldName, *key.name);
  if (key.personal) record.field_varint(kFieldPersonal, *key.personal);
  record.field_bytes(kFieldSecret, key.secret);
}

void write_key(WireWriter& out, const VaultKey& key) {
  WireWriter record;
  write_key_fields(record, key);
  out.field_bytes(kFieldGuid, record.bytes());
}

}  // namespace zph::vault
