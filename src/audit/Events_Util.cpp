#include "audit/Events_Util.h"

#include <sstream>

#include "base/SidHelpers.h"
#include "clients/JX_core_com.h"
#include "framework/QL_trace.h"
#include "user/SqlHelpers.h"

namespace {

// The time as a stream writes a double by default (0 gives "0").
std::u16string timeText(double time) {
  std::ostringstream stream;
  stream << time;
  const std::string text = stream.str();
  return std::u16string(text.begin(), text.end());
}

}  // namespace

HRESULT Events_Util::sendEvent(int eventId, int severity, double time,
                               const std::map<std::u16string, std::u16string>& fields,
                               const WCHAR* table) {
  QL_trace(u"Events_Util::sendEvent", 0);
  std::u16string domain;
  const std::u16string account = getUserName();
  std::u16string user;
  if (!account.empty()) vyr::zph::user::splitString(account, domain, user, u"\\");
  JX_core_com core(1);
  return core.send_zq_event(eventId, table, severity, timeText(time).c_str(), domain.c_str(),
                            fields);
}

std::u16string Events_Util::getUserName() {
  QL_trace(u"Events_Util::getUserName", 0);
  return QL_get_user_name_sam();
}
