// The vault's state: loaded keys with their owners, single-sign-on records, the screen's
// locked state and the locked-access times, and the faults tests queue. The locked-access
// answer is the time left, counted on the platform clock from the moment of the lock. One
// store serves every caller of a device; each operation runs under the store's lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SecretBytes.h"

namespace zph::vault {

struct VaultKey {
  std::array<uint8_t, 16> guid{};
  uint32_t algorithm = 0;
  // Texts kept as the UTF-8 bytes they came in, so the listing gives them back unchanged.
  std::optional<std::string> provider_id;
  std::optional<std::string> key_context;
  std::optional<std::string> name;
  std::optional<uint32_t> personal;
  SecretBytes secret;
  std::u16string owner_sid;
  // Loaded through the provider operations (4, 7), as opposed to another component's keys.
  bool loaded_by_system = false;
};

struct SsoRecord {
  std::u16string sid;
  std::array<std::optional<SecretBytes>, 5> fields;  // fields 17..21, raw bytes
};

enum class FaultKind : uint32_t {
  kHeaderStatus = 1,  // the operation is not done; the header carries the status
  kReplyStatus = 2,   // the operation is not done; field 0 carries the status
  kTruncate = 3,      // the reply is cut to value bytes
  kBadMagic = 4,
  kLengthDelta = 5,  // the header's body length is off by value (signed)
  kReplaceBody = 6,  // the operation is not done; the body is the fault's bytes
};

struct VaultFault {
  FaultKind kind = FaultKind::kHeaderStatus;
  uint32_t operation = 0;  // 0: the next request whatever its operation
  uint32_t value = 0;
  SecretBytes body;
};

struct VaultReply {
  uint32_t header_status = 0;
  SecretBytes body;
};

struct VaultState {
  uint32_t locked_state = 0;
  uint32_t keys = 0;
  uint32_t sso_records = 0;
  uint32_t faults = 0;
};

class VaultStore {
 public:
  // locked_access_ms: the time a locked user's keys stay, for every SID without its own.
  explicit VaultStore(uint32_t locked_access_ms = 0)
      : initial_locked_access_(locked_access_ms), default_locked_access_(locked_access_ms) {}

  // One request body from a caller; absent SIDs in a request mean the caller's own.
  VaultReply perform(const std::u16string& caller_sid, const uint8_t* body, size_t size);

  // Adds a key as another component (or this system) would have; kStatusKeyAlreadyHeld when
  // its GUID is held.
  uint32_t seed_key(VaultKey key);
  // Replaces the record of the same SID.
  void seed_sso(SsoRecord record);
  void push_fault(VaultFault fault);
  // The first queued fault for the operation (or for any), taken off the queue.
  std::optional<VaultFault> take_fault(uint32_t operation);
  void set_locked_access(const std::optional<std::u16string>& sid, uint32_t value);
  void set_explicit_success(bool on);
  VaultState state() const;
  // Back to the state it started in, with its starting locked-access time.
  void reset();

 private:
  uint32_t load_locked(VaultKey key);

  mutable std::mutex lock_;
  std::vector<VaultKey> keys_;  // in loading order
  std::vector<SsoRecord> sso_;
  std::deque<VaultFault> faults_;
  uint32_t locked_state_ = 0;
  uint64_t locked_at_ms_ = 0;  // on the platform clock, while locked
  const uint32_t initial_locked_access_;
  uint32_t default_locked_access_;
  std::map<std::u16string, uint32_t> locked_access_;  // by upper-cased SID
  bool explicit_success_ = false;
};

}  // namespace zph::vault
