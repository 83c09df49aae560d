#include "authprovider/AuthEvent.h"

#include "framework/QL_trace.h"

namespace vyr::zph::authprovider {

namespace {

const char16_t* typeName(AuthEventType type) {
  switch (type) {
    case INVALID:
      return u"INVALID";
    case LOGON:
      return u"LOGON";
    case LOGOFF:
      return u"LOGOFF";
    case GETKEY:
      return u"GETKEY";
    case KILL:
      return u"KILL";
    case RECOVER_CRED:
      return u"RECOVER_CRED";
    case SYNC_USER:
      return u"SYNC_USER";
    case SCREEN_UNLOCK:
      return u"SCREEN_UNLOCK";
    case SCREEN_LOCK:
      return u"SCREEN_LOCK";
  }
  return u"UNKNOWN";
}

const char16_t* reasonSuffix(AuthEventReason reason) {
  switch (reason) {
    case REASON_CONTINUE_RECOVER_PASSWORD:
      return u" continue recover password";
    case REASON_CONTINUE_RECOVER_SMARTCARD:
      return u" continue recover smartcard";
    case REASON_OS_TOKEN_TRIGGER:
      return u" OS token trigger";
    case REASON_WINDOWS_LOGON:
      return u" Windows logon";
    case REASON_WINDOWS_LOGOFF:
      return u" Windows logoff";
    case REASON_PLAIN:
      break;
  }
  return u"";
}

}  // namespace

AuthEvent::AuthEvent(AuthEventType type, AuthEventReason reason) : m_type(type), m_reason(reason) {
  QL_trace(u"vyr::zph::authprovider::AuthEvent::AuthEvent", 0);
}

AuthEvent::AuthEvent(AuthEventType type, AuthEventReason reason, const JX_key_id& keyId)
    : m_type(type), m_reason(reason), m_keyId(keyId) {
  QL_trace(u"vyr::zph::authprovider::AuthEvent::AuthEvent", 0);
}

AuthEvent::~AuthEvent() = default;

bool AuthEvent::operator==(const AuthEvent& other) const {
  if (m_type != other.m_type) return false;
  if (m_type == GETKEY && m_keyId == other.m_keyId) return true;
  return m_reason == other.m_reason;
}

std::u16string AuthEvent::toString() const {
  return std::u16string(typeName(m_type)) + reasonSuffix(m_reason);
}

}  // namespace vyr::zph::authprovider
