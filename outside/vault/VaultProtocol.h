// The vault driver's device, request code, framing, operation codes and field numbers, and
// the stand-in's own control request for tests and tools.
#pragma once

#include <cstdint>

namespace zph::vault {

inline constexpr char16_t kDeviceName[] = u"VyrQOLMV";
inline constexpr uint32_t kRequestCode = 0x222EEC;  // device type 0x22, function 0xBBB, buffered
inline constexpr uint32_t kControlCode = 0x222EF0;  // function 0xBBC: the stand-in's control
inline constexpr uint32_t kMagic = 0xCAFEBEEF;
inline constexpr uint32_t kHeaderSize = 16;

enum Operation : uint32_t {
  kOpLoadKey = 4,
  kOpPing = 5,
  kOpUnloadKeyById = 6,
  kOpLoadKeyDirect = 7,
  kOpListKeys = 8,
  kOpUnloadUserKeys = 9,
  kOpCountUserKeys = 10,
  kOpLockedAccess = 11,
  kOpSetLockedState = 12,
  kOpRetrieveSso = 14,
  kOpRemoveSso = 15,
};

enum Field : uint32_t {
  kFieldStatus = 0,
  kFieldOperation = 1,
  kFieldGuid = 2,  // also each nested key record in the listing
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
  kFieldSsoSecret = 17,  // then 18..21, the record's four texts
  kFieldSsoLast = 21,
};

// Driver statuses, NTSTATUS style: negative is failure.
inline constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr uint32_t kStatusInvalidRequest = 0xC0000010;
inline constexpr uint32_t kStatusKeyAlreadyHeld = 0xC000022B;
inline constexpr uint32_t kStatusNotFound = 0xC0000225;

// Control requests (kControlCode): a wire body with field 1 = one of these.
enum ControlOp : uint32_t {
  kCtlSeedKey = 1,             // key fields 2..8, 9 owner SID, 11 loaded through the provider ops
  kCtlSeedSso = 2,             // 9 SID, 17..21 raw bytes, each optional
  kCtlPushFault = 3,           // 20 kind, 21 value, 22 operation (0 any), 23 body
  kCtlSetLockedAccess = 4,     // 13 value, 9 SID (absent: the value for every SID without its own)
  kCtlSetExplicitSuccess = 5,  // 24 flag: write status 0 into field 0 on success
  kCtlQuery = 6,  // answers 14 locked state, 25 keys, 26 sso records, 27 faults pending
  kCtlReset = 7,
};

enum ControlField : uint32_t {
  kCtlFieldLoadedBySystem = 11,
  kCtlFieldFaultKind = 20,
  kCtlFieldFaultValue = 21,
  kCtlFieldFaultOperation = 22,
  kCtlFieldFaultBody = 23,
  kCtlFieldFlag = 24,
  kCtlFieldKeyCount = 25,
  kCtlFieldSsoCount = 26,
  kCtlFieldFaultCount = 27,
};

}  // namespace zph::vault
