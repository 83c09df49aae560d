#include "VaultDevice.h"

#include "VaultKeyRecord.h"
#include "VaultProtocol.h"
#include "VaultWire.h"

namespace zph::vault {

namespace {

uint32_t get_u32(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_u32(std::vector<BYTE>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

std::optional<std::u16string> optional_sid(const WireReader& body, bool* ok) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  WireResult r = body.find_bytes(kFieldSid, &data, &size);
  *ok = r != WireResult::kMalformed;
  if (r != WireResult::kFound) return std::nullopt;
  auto sid = decode_text(data, size);
  if (!sid) *ok = false;
  return sid;
}

uint32_t optional_varint(const WireReader& body, uint32_t field, uint32_t fallback, bool* ok) {
  uint32_t value = fallback;
  WireResult r = body.find_varint(field, &value);
  if (r == WireResult::kMalformed) *ok = false;
  return r == WireResult::kFound ? value : fallback;
}

}  // namespace

DWORD VaultDevice::control(const zph::platform::DeviceRequest& request, std::vector<BYTE>& output) {
  if (request.code == kRequestCode) return driver_request(request, output);
  if (request.code == kControlCode && controls_ == TestControls::kOpen)
    return control_request(request, output);
  return ERROR_INVALID_FUNCTION;
}

DWORD VaultDevice::driver_request(const zph::platform::DeviceRequest& request,
                                  std::vector<BYTE>& output) {
  // Not even the header fits: the driver cannot answer at all.
  if (request.output_room < kHeaderSize) return ERROR_INSUFFICIENT_BUFFER;
  const std::vector<BYTE>& input = request.input;
  VaultReply reply;
  std::optional<VaultFault> fault;
  if (input.size() < kHeaderSize || get_u32(input.data()) != kMagic) {
    reply.header_status = kStatusInvalidParameter;
  } else {
    const uint8_t* body = input.data() + kHeaderSize;
    size_t size = input.size() - kHeaderSize;
    uint32_t operation = 0;
    WireReader(body, size).find_varint(kFieldOperation, &operation);
    fault = store_->take_fault(operation);
    if (fault && fault->kind == FaultKind::kHeaderStatus) {
      reply.header_status = fault->value;
    } else if (fault && fault->kind == FaultKind::kReplyStatus) {
      WireWriter w;
      w.field_varint(kFieldStatus, fault->value);
      reply.body = w.take();
    } else if (fault && fault->kind == FaultKind::kReplaceBody) {
      reply.body = std::move(fault->body);
    } else {
      reply = store_->perform(request.caller_sid, body, size);
    }
  }
  uint32_t claimed = static_cast<uint32_t>(reply.body.size());
  if (fault && fault->kind == FaultKind::kLengthDelta) claimed += fault->value;
  output.clear();
  output.reserve(kHeaderSize + reply.body.size());
  put_u32(output, fault && fault->kind == FaultKind::kBadMagic ? 0xDEADBEEF : kMagic);
  put_u32(output, 0);
  put_u32(output, reply.header_status);
  put_u32(output, claimed);
  // A body that does not fit the room: only the header, whose length tells the caller how
  // much room to offer when it sends the request again.
  if (kHeaderSize + reply.body.size() <= request.output_room)
    output.insert(output.end(), reply.body.begin(), reply.body.end());
  if (fault && fault->kind == FaultKind::kTruncate && fault->value < output.size())
    output.resize(fault->value);
  return ERROR_SUCCESS;
}

DWORD VaultDevice::control_request(const zph::platform::DeviceRequest& request,
                                   std::vector<BYTE>& output) {
  WireReader body(request.input.data(), request.input.size());
  uint32_t op = 0;
  if (body.find_varint(kFieldOperation, &op) != WireResult::kFound) return ERROR_INVALID_PARAMETER;
  bool ok = true;
  WireWriter answer;
  switch (op) {
    case kCtlSeedKey: {
      VaultKey key;
      auto owner = optional_sid(body, &ok);
      if (!decode_key(body, &key) || !ok || !owner) return ERROR_INVALID_PARAMETER;
      key.owner_sid = *owner;
      key.loaded_by_system = optional_varint(body, kCtlFieldLoadedBySystem, 0, &ok) != 0;
      if (!ok) return ERROR_INVALID_PARAMETER;
      answer.field_varint(kFieldStatus, store_->seed_key(std::move(key)));
      break;
    }
    case kCtlSeedSso: {
      SsoRecord record;
      auto sid = optional_sid(body, &ok);
      if (!ok || !sid) return ERROR_INVALID_PARAMETER;
      record.sid = *sid;
      for (uint32_t i = 0; i < record.fields.size(); ++i) {
        const uint8_t* data = nullptr;
        size_t size = 0;
        WireResult r = body.find_bytes(kFieldSsoSecret + i, &data, &size);
        if (r == WireResult::kMalformed) return ERROR_INVALID_PARAMETER;
        if (r == WireResult::kFound) record.fields[i].emplace(data, data + size);
      }
      store_->seed_sso(std::move(record));
      break;
    }
    case kCtlPushFault: {
      VaultFault fault;
      uint32_t kind = optional_varint(body, kCtlFieldFaultKind, 0, &ok);
      if (kind < static_cast<uint32_t>(FaultKind::kHeaderStatus) ||
          kind > static_cast<uint32_t>(FaultKind::kReplaceBody))
        return ERROR_INVALID_PARAMETER;
      fault.kind = static_cast<FaultKind>(kind);
      fault.value = optional_varint(body, kCtlFieldFaultValue, 0, &ok);
      fault.operation = optional_varint(body, kCtlFieldFaultOperation, 0, &ok);
      const uint8_t* data = nullptr;
      size_t size = 0;
      WireResult r = body.find_bytes(kCtlFieldFaultBody, &data, &size);
      if (!ok || r == WireResult::kMalformed) return ERROR_INVALID_PARAMETER;
      if (r == WireResult::kFound) fault.body.assign(data, data + size);
      store_->push_fault(std::move(fault));
      break;
    }
    case kCtlSetLockedAccess: {
      auto sid = optional_sid(body, &ok);
      uint32_t value = 0;
      if (!ok || body.find_varint(kFieldLockedAccess, &value) != WireResult::kFound)
        return ERROR_INVALID_PARAMETER;
      store_->set_locked_access(sid, value);
      break;
    }
    case kCtlSetExplicitSuccess:
      store_->set_explicit_success(optional_varint(body, kCtlFieldFlag, 0, &ok) != 0);
      if (!ok) return ERROR_INVALID_PARAMETER;
      break;
    case kCtlQuery: {
      VaultState s = store_->state();
      answer.field_varint(kFieldLockedState, s.locked_state);
      answer.field_varint(kCtlFieldKeyCount, s.keys);
      answer.field_varint(kCtlFieldSsoCount, s.sso_records);
      answer.field_varint(kCtlFieldFaultCount, s.faults);
      break;
    }
    case kCtlReset:
      store_->reset();
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  const SecretBytes& bytes = answer.bytes();
  output.assign(bytes.begin(), bytes.end());
  return ERROR_SUCCESS;
}

}  // namespace zph::vault
