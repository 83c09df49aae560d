#include "authprovider/OStokenPlugin.h"

#include "authprovider/AuthOperationsParts.h"
#include "framework/QL_trace.h"

namespace vyr::zph::authprovider {

bool OStokenPlugin::isAuthenticated(IUserRecords& user, bool& reset) {
  QL_trace(u"vyr::zph::authprovider::OStokenPlugin::isAuthenticated", 0);
  const bool loggedOn = m_loggedOn.load();
  reset = loggedOn && user.getOsTokenData().empty();
  return loggedOn;
}

bool OStokenPlugin::isAuthenticated() { return m_loggedOn.load(); }

bool OStokenPlugin::isInitPending() { return m_initPending.load(); }

bool OStokenPlugin::init(IUserRecords&, iUiControl*, const std::u16string&) {
  const WCHAR* name = u"vyr::zph::authprovider::OStokenPlugin::init";
  QL_trace(name, 0);
  QL_trace_message(name, u"The OS token is not available yet.\n");
  return false;
}

bool OStokenPlugin::logon(IUserRecords&, base::SecureBuffer&, std::string&) {
  const WCHAR* name = u"vyr::zph::authprovider::OStokenPlugin::logon";
  QL_trace(name, 0);
  QL_trace_message(name, u"The OS token is not available yet.\n");
  return false;
}

void OStokenPlugin::keysUnloaded() {
  QL_trace(u"vyr::zph::authprovider::OStokenPlugin::keysUnloaded", 0);
  m_loggedOn.store(false);
}

void OStokenPlugin::resetInitPending() {
  QL_trace(u"vyr::zph::authprovider::OStokenPlugin::resetInitPending", 0);
  m_initPending.store(false);
}

}  // namespace vyr::zph::authprovider
