#include "audit/AuditEventManager.h"

#include "audit/Events_Util.h"
#include "base/Exceptions.h"
#include "framework/QL_trace.h"

namespace vyr::zph::audit {

void AuditEventManager::sendEvent(int eventId, int severity, const std::u16string& table,
                                  std::map<std::u16string, std::u16string>& fields) {
  const WCHAR* const name = u"vyr::zph::audit::AuditEventManager::sendEvent";
  QL_trace(name, 0);
  try {
    Events_Util events;
    const HRESULT hr = events.sendEvent(eventId, severity, 0, fields, table.c_str());
    // The components carry on as if the event had been sent; the trace keeps the loss.
    if (hr != S_OK)
      QL_trace_message(name, u"Audit event %d was not sent, hr=%08X; carrying on\n", eventId,
                       static_cast<unsigned>(hr));
  } catch (const std::exception& e) {
    throw AuditEventFailed(e.what(), ZPH_FILE, __LINE__);
  } catch (...) {
    throw AuditEventFailed("Unknown Failure trying to send Event Audit", ZPH_FILE, __LINE__);
  }
}

}  // namespace vyr::zph::audit
