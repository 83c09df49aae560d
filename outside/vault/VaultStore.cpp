#include "VaultStore.h"

#include <algorithm>
#include <cstring>

#include "VaultKeyRecord.h"
#include "VaultProtocol.h"
#include "VaultWire.h"
#include "platform/clock.h"

namespace zph::vault {

namespace {

std::u16string upper(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return s;
}

bool same_sid(const std::u16string& a, const std::u16string& b) { return upper(a) == upper(b); }

// What one operation answers: a status (0 success) and the fields after it.
struct Answer {
  uint32_t status = 0;
  WireWriter fields;
};

Answer failure(uint32_t status) {
  Answer a;
  a.status = status;
  return a;
}

// Field 9 when present (the narrow SID the client sent as UTF-8), else the caller's SID.
// False when the field is malformed.
bool target_sid(const WireReader& body, const std::u16string& caller, std::u16string* sid) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  WireResult r = body.find_bytes(kFieldSid, &data, &size);
  if (r == WireResult::kMissing) {
    *sid = caller;
    return true;
  }
  if (r == WireResult::kMalformed) return false;
  auto text = decode_text(data, size);
  if (!text) return false;
  *sid = *text;
  return true;
}

}  // namespace

uint32_t VaultStore::load_locked(VaultKey key) {
  auto held = std::find_if(keys_.begin(), keys_.end(),
                           [&](const VaultKey& k) { return k.guid == key.guid; });
  if (held != keys_.end()) return kStatusKeyAlreadyHeld;
  keys_.push_back(std::move(key));
  return 0;
}

VaultReply VaultStore::perform(const std::u16string& caller_sid, const uint8_t* data, size_t size) {
  WireReader body(data, size);
  uint32_t operation = 0;
  Answer answer;
  std::lock_guard<std::mutex> guard(lock_);
  if (body.find_varint(kFieldOperation, &operation) != WireResult::kFound) {
    answer = failure(kStatusInvalidParameter);
  } else {
    std::u16string sid;
    switch (operation) {
      case kOpLoadKey:
      case kOpLoadKeyDirect: {
        VaultKey key;
        uint32_t flag = 0;
        if (!decode_key(body, &key) ||
            body.find_varint(kFieldLoadFlag, &flag) == WireResult::kMalformed) {
          answer = failure(kStatusInvalidParameter);
          break;
        }
        key.owner_sid = caller_sid;
        key.loaded_by_system = true;
        answer.status = load_locked(std::move(key));
        break;
      }
      case kOpPing:
        break;
      case kOpUnloadKeyById: {
        std::array<uint8_t, 16> guid{};
        if (!read_guid(body, &guid)) {
          answer = failure(kStatusInvalidParameter);
          break;
        }
        auto held = std::find_if(keys_.begin(), keys_.end(),
                                 [&](const VaultKey& k) { return k.guid == guid; });
        if (held == keys_.end()) {
          answer = failure(kStatusNotFound);
          break;
        }
        keys_.erase(held);  // the secret is wiped by its allocator
        break;
      }
      case kOpListKeys:
        for (const VaultKey& key : keys_) write_key(answer.fields, key);
        break;
      case kOpUnloadUserKeys:
        if (!target_sid(body, caller_sid, &sid)) {
          answer = failure(kStatusInvalidParameter);
          break;
        }
        // Only what the provider operations loaded for that user; other components' keys stay.
        keys_.erase(std::remove_if(keys_.begin(), keys_.end(),
                                   [&](const VaultKey& k) {
                                     return k.loaded_by_system && same_sid(k.owner_sid, sid);
                                   }),
                    keys_.end());
        break;
      case kOpCountUserKeys:
        if (!target_sid(body, caller_sid, &sid)) {
          answer = failure(kStatusInvalidParameter);
          break;
        }
        answer.fields.field_varint(
            kFieldCount,
            static_cast<uint32_t>(std::count_if(keys_.begin(), keys_.end(), [&](const VaultKey& k) {
              return same_sid(k.owner_sid, sid);
            })));
        break;
      case kOpLockedAccess: {
        if (!target_sid(body, caller_sid, &sid)) {
          answer = failure(kStatusInvalidParameter);
          break;
        }
        auto it = locked_access_.find(upper(sid));
        const uint32_t allowed = it != locked_access_.end() ? it->second : default_locked_access_;
        // The controller waits this long before it asks again: the time left, not the total.
        uint64_t left = allowed;
        if (locked_state_ != 0) {
          const uint64_t elapsed = zph::platform::clock().monotonic_ms() - locked_at_ms_;
          left = elapsed < allowed ? allowed - elapsed : 0;
        }
        answer.fields.field_varint(kFieldLockedAccess, static_cast<uint32_t>(left));
        break;
      }
      case kOpSetLockedState: {
        uint32_t state = 0;
        if (body.find_varint(kFieldLockedState, &state) != WireResult::kFound || state > 1) {
          answer = failure(kStatusInvalidParameter);
          break;
        }
        // A second lock while locked keeps the moment of the first.
        if (state != 0 && locked_state_ == 0) locked_at_ms_ = zph::platform::clock().monotonic_ms();
        locked_state_ = state;
        break;
      }
      case kOpRetrieveSso: {
        auto it = std::find_if(sso_.begin(), sso_.end(),
                               [&](const SsoRecord& r) { return same_sid(r.sid, caller_sid); });
        if (it == sso_.end()) {
          answer = failure(kStatusNotFound);
          break;
        }
        WireWriter record;
        for (size_t i = 0; i < it->fields.size(); ++i)
          if (it->fields[i])
            record.field_bytes(kFieldSsoSecret + static_cast<uint32_t>(i), *it->fields[i]);
        answer.fields.field_bytes(kFieldSsoRecord, record.bytes());
        break;
      }
      case kOpRemoveSso:
        if (!target_sid(body, caller_sid, &sid)) {
          answer = failure(kStatusInvalidParameter);
          break;
        }
        sso_.erase(std::remove_if(sso_.begin(), sso_.end(),
                                  [&](const SsoRecord& r) { return same_sid(r.sid, sid); }),
                   sso_.end());
        break;
      default:
        answer = failure(kStatusInvalidRequest);
        break;
    }
  }
  VaultReply reply;
  WireWriter out;
  if (answer.status != 0 || explicit_success_) out.field_varint(kFieldStatus, answer.status);
  if (answer.status == 0) {
    const SecretBytes& fields = answer.fields.bytes();
    reply.body = out.take();
    reply.body.insert(reply.body.end(), fields.begin(), fields.end());
  } else {
    reply.body = out.take();
  }
  return reply;
}

uint32_t VaultStore::seed_key(VaultKey key) {
  std::lock_guard<std::mutex> guard(lock_);
  return load_locked(std::move(key));
}

void VaultStore::seed_sso(SsoRecord record) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = std::find_if(sso_.begin(), sso_.end(),
                         [&](const SsoRecord& r) { return same_sid(r.sid, record.sid); });
  if (it != sso_.end())
    *it = std::move(record);
  else
    sso_.push_back(std::move(record));
}

void VaultStore::push_fault(VaultFault fault) {
  std::lock_guard<std::mutex> guard(lock_);
  faults_.push_back(std::move(fault));
}

std::optional<VaultFault> VaultStore::take_fault(uint32_t operation) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->operation == 0 || it->operation == operation) {
      VaultFault fault = std::move(*it);
      faults_.erase(it);
      return fault;
    }
  }
  return std::nullopt;
}

void VaultStore::set_locked_access(const std::optional<std::u16string>& sid, uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  if (sid)
    locked_access_[upper(*sid)] = value;
  else
    default_locked_access_ = value;
}

void VaultStore::set_explicit_success(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  explicit_success_ = on;
}

VaultState VaultStore::state() const {
  std::lock_guard<std::mutex> guard(lock_);
  VaultState s;
  s.locked_state = locked_state_;
  s.keys = static_cast<uint32_t>(keys_.size());
  s.sso_records = static_cast<uint32_t>(sso_.size());
  s.faults = static_cast<uint32_t>(faults_.size());
  return s;
}

void VaultStore::reset() {
  std::lock_guard<std::mutex> guard(lock_);
  keys_.clear();
  sso_.clear();
  faults_.clear();
  locked_state_ = 0;
  locked_at_ms_ = 0;
  default_locked_access_ = initial_locked_access_;
  locked_access_.clear();
  explicit_success_ = false;
}

}  // namespace zph::vault
