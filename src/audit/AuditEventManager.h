// The front through which the credential components report audit events: a numeric id
// (20510 to 20519 for credential events), a severity (0 success, 1 failure), the event
// table ("ZphUserEvents") and named text fields ("TokenType", "DirectoryId", "ChangeType",
// "SSO").
#pragma once

#include <map>
#include <string>

namespace vyr::zph::audit {

inline constexpr char16_t kUserEventsTable[] = u"ZphUserEvents";

class AuditEventManager {
 public:
  AuditEventManager() = default;
  AuditEventManager(const AuditEventManager&) = delete;
  AuditEventManager& operator=(const AuditEventManager&) = delete;
  virtual ~AuditEventManager() = default;

  // An event the core service refuses or cannot take is traced with its result and
  // otherwise dropped; a standard exception on the way raises AuditEventFailed (9300).
  virtual void sendEvent(int eventId, int severity, const std::u16string& table,
                         std::map<std::u16string, std::u16string>& fields);
};

}  // namespace vyr::zph::audit
