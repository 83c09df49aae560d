#include "VaultControlClient.h"

#include "VaultKeyRecord.h"
#include "VaultProtocol.h"
#include "platform/devices.h"
#include "platform/handles.h"

namespace zph::vault {

VaultControlClient::VaultControlClient() : handle_(zph::platform::open_device(kDeviceName)) {}

VaultControlClient::~VaultControlClient() {
  if (is_open()) CloseHandle(handle_);
}

bool VaultControlClient::is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

DWORD VaultControlClient::send(uint32_t op, const WireWriter& fields, SecretBytes* reply) {
  WireWriter body;
  body.field_varint(kFieldOperation, op);
  SecretBytes request = body.take();
  request.insert(request.end(), fields.bytes().begin(), fields.bytes().end());
  SecretBytes room(4096);
  DWORD returned = 0;
  if (!DeviceIoControl(handle_, kControlCode, request.data(), static_cast<DWORD>(request.size()),
                       room.data(), static_cast<DWORD>(room.size()), &returned, nullptr))
    return GetLastError();
  room.resize(returned);
  if (reply != nullptr) *reply = std::move(room);
  return ERROR_SUCCESS;
}

DWORD VaultControlClient::seed_key(const VaultKey& key, uint32_t* status) {
  WireWriter fields;
  write_key_fields(fields, key);
  fields.field_bytes(kFieldSid, encode_text(key.owner_sid));
  fields.field_varint(kCtlFieldLoadedBySystem, key.loaded_by_system ? 1 : 0);
  SecretBytes reply;
  DWORD error = send(kCtlSeedKey, fields, &reply);
  if (error == ERROR_SUCCESS && status != nullptr) {
    *status = 0;
    WireReader(reply.data(), reply.size()).find_varint(kFieldStatus, status);
  }
  return error;
}

DWORD VaultControlClient::seed_sso(const SsoRecord& record) {
  WireWriter fields;
  fields.field_bytes(kFieldSid, encode_text(record.sid));
  for (uint32_t i = 0; i < record.fields.size(); ++i)
    if (record.fields[i]) fields.field_bytes(kFieldSsoSecret + i, *record.fields[i]);
  return send(kCtlSeedSso, fields, nullptr);
}

DWORD VaultControlClient::push_fault(const VaultFault& fault) {
  WireWriter fields;
  fields.field_varint(kCtlFieldFaultKind, static_cast<uint32_t>(fault.kind));
  fields.field_varint(kCtlFieldFaultValue, fault.value);
  fields.field_varint(kCtlFieldFaultOperation, fault.operation);
  if (!fault.body.empty()) fields.field_bytes(kCtlFieldFaultBody, fault.body);
  return send(kCtlPushFault, fields, nullptr);
}

DWORD VaultControlClient::set_locked_access(const std::optional<std::u16string>& sid,
                                            uint32_t value) {
  WireWriter fields;
  if (sid) fields.field_bytes(kFieldSid, encode_text(*sid));
  fields.field_varint(kFieldLockedAccess, value);
  return send(kCtlSetLockedAccess, fields, nullptr);
}

DWORD VaultControlClient::set_explicit_success(bool on) {
  WireWriter fields;
  fields.field_varint(kCtlFieldFlag, on ? 1 : 0);
  return send(kCtlSetExplicitSuccess, fields, nullptr);
}

DWORD VaultControlClient::query(VaultState* state) {
  SecretBytes reply;
  DWORD error = send(kCtlQuery, WireWriter(), &reply);
  if (error != ERROR_SUCCESS) return error;
  WireReader r(reply.data(), reply.size());
  if (r.find_varint(kFieldLockedState, &state->locked_state) != WireResult::kFound ||
      r.find_varint(kCtlFieldKeyCount, &state->keys) != WireResult::kFound ||
      r.find_varint(kCtlFieldSsoCount, &state->sso_records) != WireResult::kFound ||
      r.find_varint(kCtlFieldFaultCount, &state->faults) != WireResult::kFound)
    return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

DWORD VaultControlClient::reset() { return send(kCtlReset, WireWriter(), nullptr); }

}  // namespace zph::vault
