// What the controller is asked to do: a type, the reason it is asked and, for GETKEY, the key.
// Events are immutable and shared (creator, queue and the controller's current event).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "clients/JX_key_id.h"

namespace vyr::zph::authprovider {

enum AuthEventType : int32_t {
  INVALID = 0,
  LOGON = 1,
  LOGOFF = 2,
  GETKEY = 3,
  KILL = 4,
  RECOVER_CRED = 5,
  SYNC_USER = 6,
  SCREEN_UNLOCK = 7,
  SCREEN_LOCK = 8,
};

enum AuthEventReason : int32_t {
  REASON_PLAIN = 100,
  REASON_CONTINUE_RECOVER_PASSWORD = 101,
  REASON_CONTINUE_RECOVER_SMARTCARD = 102,
  REASON_OS_TOKEN_TRIGGER = 103,
  REASON_WINDOWS_LOGON = 104,
  REASON_WINDOWS_LOGOFF = 105,
};

class AuthEvent {
 public:
  AuthEvent(AuthEventType type, AuthEventReason reason);
  AuthEvent(AuthEventType type, AuthEventReason reason, const JX_key_id& keyId);
  AuthEvent(const AuthEvent&) = delete;
  AuthEvent& operator=(const AuthEvent&) = delete;
  virtual ~AuthEvent();

  // Same type, and for GETKEY the same key GUID or the same reason, otherwise the same
  // reason. So a second GETKEY/100 for another key is equal to a queued one: one
  // authentication loads every key of the user.
  bool operator==(const AuthEvent& other) const;
  // The type name and the reason's suffix, e.g. "LOGOFF Windows logoff".
  std::u16string toString() const;

  AuthEventType type() const { return m_type; }
  AuthEventReason reason() const { return m_reason; }
  const JX_key_id& keyId() const { return m_keyId; }

 private:
  AuthEventType m_type;
  AuthEventReason m_reason;
  JX_key_id m_keyId;
};

using AuthEventPtr = std::shared_ptr<const AuthEvent>;

inline AuthEventPtr makeAuthEvent(AuthEventType type, AuthEventReason reason) {
  return std::make_shared<const AuthEvent>(type, reason);
}

}  // namespace vyr::zph::authprovider
