/*
 * Turns each vault operation into one request to the driver and its reply into a result or output
 * objects. A method builds a Call on this object, which owns the device handle, writes the
 * operation number first and the arguments after it, sends, and reads the reply status before any
 * reply field. Negative results mean failure throughout. writeKey and readKey translate between
 * JX_encryption_key and the wire record; the listing and the sign-on record are nested, so their
 * fields are read inside a narrowed range.
 */
#include "clients/NK_vault_driver_com.h"

#include <cstring>
#include <optional>
#include <string>

#include "clients/NK_sso_data.h"
#include "clients/ProtocolBuffersDriverCall.h"
#include "framework/QL_string.h"
#include "framework/QL_trace.h"
#include "platform/files.h"

namespace {

using Call = ProtocolBuffersDriverCall;

// Sent as the value of field 1, so a number here has to stay the one the driver knows for that
// operation.
enum Operation : uint32_t {
  kOpLoadKey = 4,
  kOpFive = 5,
  kOpUnloadKey = 6,
  kOpLoadKeyDirect = 7,
  kOpListKeys = 8,
  kOpUnloadUserKeys = 9,
  kOpCountUserKeys = 10,
  kOpLockedAccess = 11,
  kOpSetLockedState = 12,
  kOpRetrieveSso = 14,
  kOpRemoveSso = 15,
};

// One numbering serves requests and replies; the position decides the meaning of field 2, which is
// a GUID inside a key record but a whole record at the top level of a listing.
enum Field : uint32_t {
  kFieldOperation = 1,
  kFieldGuid = 2,  // also each key record of the listing
  kFieldAlgorithm = 3,
  kFieldProviderId = 4,
  kFieldKeyContext = 5,
  kFieldName = 6,
  kFieldPersonal = 7,
  kFieldSecret = 8,
  kFieldSid = 9,
  kFieldLoadFlag = 10,
  kFieldCount = 12,
  kFieldLockedAccess = 13,
  kFieldLockedState = 14,
  kFieldSsoRecord = 16,
  kFieldSsoSecret = 17,  // then the record's four texts, 18 to 21
};

constexpr const WCHAR* kGuidFormat =
    u"{%08X-%04hX-%04hX-%02hX%02hX-%02hX%02hX%02hX%02hX%02hX%02hX}\n";

void traceGuid(const WCHAR* name, const WCHAR* prefix, const GUID& g) {
  // The prefix becomes part of the format string, so it must not contain a percent sign.
  std::u16string format(prefix);
  format += kGuidFormat;
  QL_trace_message(name, format.c_str(), static_cast<unsigned>(g.Data1),
                   static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3),
                   static_cast<unsigned>(g.Data4[0]), static_cast<unsigned>(g.Data4[1]),
                   static_cast<unsigned>(g.Data4[2]), static_cast<unsigned>(g.Data4[3]),
                   static_cast<unsigned>(g.Data4[4]), static_cast<unsigned>(g.Data4[5]),
                   static_cast<unsigned>(g.Data4[6]), static_cast<unsigned>(g.Data4[7]));
}

void traceReturn(const WCHAR* name, int32_t result) {
  // Printed as hex so that failures are readable: E_INVALIDARG shows as 80070057.
  QL_trace_message(name, u"Return %08X\n", static_cast<unsigned>(result));
}

// The send result when it failed, otherwise the reply status.
int32_t send(Call& call) {
  // Folds two outcomes into one value. load_bkey, which reports them separately, does these steps
  // itself.
  int32_t result = call.callUnchecked();
  return result < 0 ? result : call.readStatus();
}

void startRequest(Call& call, uint32_t operation) {
  call.writeVarintField(kFieldOperation, operation);
}

void writeOptionalSid(Call& call, const char* sid) {
  // With a null SID the field is left out altogether, not sent as an empty text.
  if (sid != nullptr) call.writeStringA(kFieldSid, sid);
}

// The key record at the body's top level: 3, 8, 2, 4, 5, 6, 7. False, with nothing written,
// for a key that lacks a usable id, an algorithm byte or a secret.
bool writeKey(Call& call, const JX_encryption_key& key) {
  QL_trace(u"write_key", 0);
  const JX_key_id* id = nullptr;
  GUID guid;
  BYTE algorithm = 0;
  const uint8_t* secret = nullptr;
  unsigned secretLength = 0;
  // The order matters: id is used only once get_key_id has filled it, and copy_guid refuses an id
  // that is not set or is null. With all checks ahead of the first write, a refused key leaves no
  // half-written record in the request.
  if (!key.get_key_id(&id) || !id->copy_guid(&guid) || !key.get_algorithm_id(&algorithm) ||
      !key.get_secret(&secret, &secretLength))
    return false;
  traceGuid(u"write_key", u"Loading key with id ", guid);
  call.writeVarintField(kFieldAlgorithm, algorithm);
  call.writeBytes(kFieldSecret, secret, secretLength);
  call.writeBytes(kFieldGuid, &guid, sizeof(guid));
  const WCHAR* text = nullptr;
  // Absent texts produce no field, so the record keeps the difference between no text and an empty
  // one.
  if (id->get_provider_id(&text)) call.writeStringW(kFieldProviderId, text);
  if (id->get_key_context(&text)) call.writeStringW(kFieldKeyContext, text);
  if (key.get_name(&text)) call.writeStringW(kFieldName, text);
  // Written even when it is 0, and any other value is reduced to 1.
  call.writeVarintField(kFieldPersonal, key.is_user_personal_key() != 0 ? 1 : 0);
  return true;
}

int32_t readOptionalText(Call& call, uint32_t field, std::optional<std::u16string>& out) {
  bool found = false;
  int32_t r = call.findField(field, &found);
  // An absent field is no error here: out stays empty and the search result is returned.
  if (r < 0 || !found) return r;
  std::u16string text;
  r = call.readStringW(text);
  if (r >= 0) out = std::move(text);
  return r;
}

int32_t readRequiredVarint(Call& call, uint32_t field, uint32_t* value) {
  // Each step runs only if the one before succeeded, so the first failure is what the caller gets.
  int32_t r = call.findField(field);
  if (r >= 0) r = call.expectWireType(Call::kVarint);
  if (r >= 0) r = call.readVarint(value);
  return r;
}

const WCHAR* textOrNull(const std::optional<std::u16string>& text) {
  // The pointer belongs to the optional and is good only while that lives unchanged. Null tells an
  // absent text from an empty one.
  return text ? text->c_str() : nullptr;
}

// One key record of the listing, the content of one field 2; fields in the order of their
// meaning: the key id (4, 5, 2), then 3, 6, 7, 8.
int32_t readKey(Call& call, JX_encryption_key& key) {
  std::optional<std::u16string> providerId;
  std::optional<std::u16string> keyContext;
  int32_t r = readOptionalText(call, kFieldProviderId, providerId);
  if (r >= 0) r = readOptionalText(call, kFieldKeyContext, keyContext);
  const uint8_t* data = nullptr;
  size_t length = 0;
  if (r >= 0) r = call.findField(kFieldGuid);
  if (r >= 0) r = call.expectWireType(Call::kLengthDelimited);
  if (r >= 0) r = call.readLengthDelimited(&data, &length);
  if (r < 0) return r;
  // Checked before the copy, which takes a fixed 16 bytes whatever the record holds.
  if (length != sizeof(GUID)) return Call::kBadGuidLength;
  GUID guid;
  std::memcpy(&guid, data, sizeof(guid));
  // The texts are read before the GUID because the id is built in one step. The special GUIDs keep
  // their meaning here: kNoId leaves the id not set, kNullId makes it null.
  key.set_key_id(JX_key_id(&guid, textOrNull(providerId), textOrNull(keyContext)));

  uint32_t algorithm = 0;
  r = readRequiredVarint(call, kFieldAlgorithm, &algorithm);
  if (r < 0) return r;
  // Builds the text form that get_algorithm_id reads back: 5 becomes "QL05" and 26 becomes "QL1A".
  // A value above 255 gives more digits, such as "QL100" for 256, and such a key cannot be written
  // again. No strength is read from the record, so every listed key gets 256.
  key.set_algorithm(QL_stringf(u"QL%02X", algorithm).wstr(), 256);
  std::optional<std::u16string> name;
  r = readOptionalText(call, kFieldName, name);
  if (r < 0) return r;
  if (name) key.set_name(name->c_str());
  bool found = false;
  r = call.findField(kFieldPersonal, &found);
  // Without the field the key keeps its initial flag of 0.
  if (r >= 0 && found) {
    uint32_t personal = 0;
    r = call.expectWireType(Call::kVarint);
    if (r >= 0) r = call.readVarint(&personal);
    if (r >= 0) key.set_user_personal_key(personal != 0 ? 1 : 0);
  }
  if (r >= 0) r = call.findField(kFieldSecret);
  if (r >= 0) r = call.expectWireType(Call::kLengthDelimited);
  if (r >= 0) r = call.readLengthDelimited(&data, &length);
  if (r < 0) return r;
  // set_secret makes the key's own copy, so the key can outlive the reply it was read from.
  key.set_secret(data, static_cast<unsigned>(length));
  return 0;
}

}  // namespace

NK_vault_driver_com::NK_vault_driver_com() {
  QL_trace(u"NK_vault_driver_com::NK_vault_driver_com", 0);
  // Access 0 asks for neither read nor write access, and the share flags let other handles to the
  // device stay open. A failed open does not throw: the object exists with INVALID_HANDLE_VALUE,
  // which the destructor tests for.
  m_handle = CreateFileW(kDevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (m_handle == INVALID_HANDLE_VALUE)
    QL_trace_message(u"NK_vault_driver_com::NK_vault_driver_com",
                     u"Failed to open connection to vault driver: %d\n", GetLastError());
}

NK_vault_driver_com::~NK_vault_driver_com() {
  QL_trace(u"NK_vault_driver_com::~NK_vault_driver_com", 0);
  if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
}

int32_t NK_vault_driver_com::load_bkey(const JX_encryption_key& key, int32_t* status,
                                       uint8_t flag) {
  QL_trace(u"NK_vault_driver_com::load_bkey", 0);
  Call call(*this);
  startRequest(call, kOpLoadKey);
  // A key that cannot be written is refused before anything is sent, and both results say so.
  if (!writeKey(call, key)) {
    if (status != nullptr) *status = E_INVALIDARG;
    return E_INVALIDARG;
  }
  call.writeVarintField(kFieldLoadFlag, flag);
  // The return value tells only whether the request was sent; a driver that refuses the key shows
  // it in status alone. A caller has to look at both.
  int32_t result = call.callUnchecked();
  // A failed send leaves no reply status: the caller sees the failure in both.
  int32_t replyStatus = result < 0 ? result : call.readStatus();
  if (status != nullptr) *status = replyStatus;
  return result;
}

int32_t NK_vault_driver_com::send_op5() {
  QL_trace(u"NK_vault_driver_com::send_op5", 0);
  Call call(*this);
  // The operation number is the whole request.
  startRequest(call, kOpFive);
  return send(call);
}

int32_t NK_vault_driver_com::unload_lkey(const GUID& guid) {
  const WCHAR* name = u"NK_vault_driver_com::unload_lkey";
  QL_trace(name, 0);
  traceGuid(name, u"Unloading key with id ", guid);
  Call call(*this);
  startRequest(call, kOpUnloadKey);
  // The GUID goes out as given, without the checks for the no-id and null values that writeKey
  // gets from copy_guid.
  call.writeBytes(kFieldGuid, &guid, sizeof(guid));
  int32_t result = send(call);
  traceReturn(name, result);
  return result;
}

int32_t NK_vault_driver_com::load_lkey(const JX_encryption_key* key) {
  const WCHAR* name = u"NK_vault_driver_com::load_lkey";
  QL_trace(name, 0);
  Call call(*this);
  startRequest(call, kOpLoadKeyDirect);
  // This result stands when key is null or writeKey refuses it; in both cases nothing is sent.
  // Unlike load_bkey, no load flag is written and the send and status results come back as one.
  int32_t result = E_INVALIDARG;
  if (key != nullptr && writeKey(call, *key)) result = send(call);
  traceReturn(name, result);
  return result;
}

int32_t NK_vault_driver_com::save_bkeys(JX_encryption_keys& out, int32_t* sendResult) {
  QL_trace(u"NK_vault_driver_com::save_bkeys", 0);
  // Emptied first, so keys from an earlier call do not survive even when the listing fails.
  out.clear();
  Call call(*this);
  startRequest(call, kOpListKeys);
  int32_t sent = send(call);
  // The only sign of a failed request, since the return value is then 0 with an empty list. A
  // positive status is reported as 0.
  if (sendResult != nullptr) *sendResult = sent < 0 ? sent : 0;
  // No listing reads as no loaded keys.
  if (sent < 0) return 0;
  // The status has already been read from this reply; the walk below has to start at its first
  // field.
  call.rewind();
  for (;;) {
    uint32_t field = 0;
    uint32_t wireType = 0;
    bool end = false;
    int32_t r = call.nextField(&field, &wireType, &end);
    // Marks the failure as one met while reading the listing. r is negative and setting further
    // bits leaves its sign bit alone, so the result stays negative. Keys read before the failure
    // remain in out.
    if (r < 0) return r | Call::kDriverStatusBit;
    if (end) return 0;
    if (field != kFieldGuid) {
      // Other top-level fields are passed over whole, which moves the walk on to the next one.
      r = call.skipField();
      if (r < 0) return r | Call::kDriverStatusBit;
      continue;
    }
    const uint8_t* data = nullptr;
    size_t length = 0;
    r = call.expectWireType(Call::kLengthDelimited);
    if (r >= 0) r = call.readLengthDelimited(&data, &length);
    if (r < 0) return r | Call::kDriverStatusBit;
    // Limits the field searches in readKey to this record, so an optional field missing here is
    // not picked up from a neighbour.
    Call::Range outer = call.enterRange(data, length);
    JX_encryption_key key;
    r = readKey(call, key);
    // Restored before r is tested, so the walk resumes in the outer message after a good record.
    call.restoreRange(outer);
    if (r < 0) return r | Call::kDriverStatusBit;
    out.push_back(std::move(key));
  }
}

int32_t NK_vault_driver_com::unload_user_bkeys(const char* sid) {
  const WCHAR* name = u"NK_vault_driver_com::unload_user_bkeys";
  QL_trace(name, 0);
  Call call(*this);
  startRequest(call, kOpUnloadUserKeys);
  // The SID is the only argument; with null the request holds just the operation number.
  writeOptionalSid(call, sid);
  int32_t result = send(call);
  traceReturn(name, result);
  return result;
}

namespace {

// Operations 10 and 11: a request with the optional SID whose reply carries one required
// value. fallback, when given, is what *value becomes when the send or status fails.
int32_t requestValue(const NK_vault_driver_com& client, const WCHAR* name, uint32_t operation,
                     uint32_t field, const char* sid, unsigned* value, const unsigned* fallback) {
  QL_trace(name, 0);
  Call call(client);
  startRequest(call, operation);
  writeOptionalSid(call, sid);
  int32_t result = send(call);
  if (result < 0) {
    // Used only when the send or the status fails. A good status with an unreadable value returns
    // the read error below and leaves *value as it was.
    if (value != nullptr && fallback != nullptr) *value = *fallback;
    traceReturn(name, result);
    return result;
  }
  uint32_t read = 0;
  int32_t r = readRequiredVarint(call, field, &read);
  if (r < 0) return r;
  if (value != nullptr) *value = read;
  traceReturn(name, result);
  return result;
}

}  // namespace

int32_t NK_vault_driver_com::count_user_bkeys(const char* sid, unsigned* count) {
  // No fallback is given, so *count is unchanged on failure and must not be read then.
  return requestValue(*this, u"NK_vault_driver_com::count_user_bkeys", kOpCountUserKeys,
                      kFieldCount, sid, count, nullptr);
}

int32_t NK_vault_driver_com::check_user_bkeys_locked_access(const char* sid, unsigned* value) {
  // A local copy gives requestValue an address to read from. After a failed request *value holds
  // this constant and the return value is still negative.
  const unsigned fallback = kLockedAccessFallback;
  return requestValue(*this, u"NK_vault_driver_com::check_user_bkeys_locked_access",
                      kOpLockedAccess, kFieldLockedAccess, sid, value, &fallback);
}

int32_t NK_vault_driver_com::set_locked_state(int state) {
  const WCHAR* name = u"NK_vault_driver_com::set_locked_state";
  QL_trace(name, 0);
  Call call(*this);
  startRequest(call, kOpSetLockedState);
  // A negative state travels as its 32-bit pattern: -1 is written as 0xFFFFFFFF.
  call.writeVarintField(kFieldLockedState, static_cast<uint32_t>(state));
  int32_t result = send(call);
  traceReturn(name, result);
  return result;
}

int32_t NK_vault_driver_com::retrieve_sso_data(NK_sso_data& out) {
  const WCHAR* name = u"NK_vault_driver_com::retrieve_sso_data";
  QL_trace(name, 0);
  Call call(*this);
  startRequest(call, kOpRetrieveSso);
  int32_t status = send(call);
  if (status < 0) {
    traceReturn(name, status);
    return status;
  }
  const uint8_t* data = nullptr;
  size_t length = 0;
  int32_t r = call.findField(kFieldSsoRecord);
  if (r >= 0) r = call.expectWireType(Call::kLengthDelimited);
  if (r >= 0) r = call.readLengthDelimited(&data, &length);
  if (r < 0) return r;
  // The outer range is not kept because the status has been read and nothing more is needed from
  // the top level.
  call.enterRange(data, length);
  r = call.findField(kFieldSsoSecret);
  // Read straight into the secure buffer, so this code makes no ordinary string copy of the
  // secret, as it does for the texts.
  if (r >= 0) r = call.readStringW(out.secret());
  for (int i = 0; r >= 0 && i < NK_sso_data::kTextCount; ++i) {
    std::u16string text;
    // The fields follow the secret's number: index 0 gives 17 + 1 + 0 = 18 and index 3 gives 21.
    r = call.findField(kFieldSsoSecret + 1 + i);
    if (r >= 0) r = call.readStringW(text);
    if (r >= 0) out.text(i) = text.c_str();
  }
  // By now out may hold the secret and some of the texts, so its content is not to be used after a
  // failure.
  if (r < 0) return r;
  traceReturn(name, status);
  return status;
}

int32_t NK_vault_driver_com::remove_sso_data(const char* sid) {
  const WCHAR* name = u"NK_vault_driver_com::remove_sso_data";
  QL_trace(name, 0);
  Call call(*this);
  startRequest(call, kOpRemoveSso);
  writeOptionalSid(call, sid);
  // No reply field is read beyond the status, which is the whole answer to a removal.
  int32_t result = send(call);
  traceReturn(name, result);
  return result;
}
