#include "authprovider/SmartcardControl.h"

#include "authprovider/iUiControl.h"
#include "framework/QL_trace.h"

namespace vyr::zph::authprovider {

namespace {
constexpr unsigned kErrorCardNotPresent = 9705;
}  // namespace

SmartcardControl::SmartcardControl(iUiControl* ui) : m_ui(ui) {}

bool SmartcardControl::isSmartcardPresent() {
  QL_trace(u"vyr::zph::authprovider::SmartcardControl::isSmartcardPresent", 0);
  return false;
}

bool SmartcardControl::getScUserDN(std::u16string&) {
  QL_trace(u"vyr::zph::authprovider::SmartcardControl::getScUserDN", 0);
  return false;
}

bool SmartcardControl::noCard(const WCHAR* operation) {
  QL_trace(operation, 0);
  QL_trace_message(operation, u"No smartcard reader is available.\n");
  if (m_ui != nullptr) m_ui->showError(kErrorCardNotPresent);
  return false;
}

bool SmartcardControl::authenticateUser(IUserRecords&, const QL_string&, bool, std::u16string&,
                                        bool, bool) {
  return noCard(u"vyr::zph::authprovider::SmartcardControl::authenticateUser");
}

bool SmartcardControl::changePIN(IUserRecords&, const QL_string&) {
  return noCard(u"vyr::zph::authprovider::SmartcardControl::changePIN");
}

bool SmartcardControl::changeRecoveryPassword(IUserRecords&, const QL_string&) {
  return noCard(u"vyr::zph::authprovider::SmartcardControl::changeRecoveryPassword");
}

base::SecureBuffer SmartcardControl::getIkeyData() { return base::SecureBuffer(); }

bool SmartcardControl::isAuthenticated() { return m_withCard.load() || m_withRecovery.load(); }

bool SmartcardControl::isAuthenticatedWithCard() { return m_withCard.load(); }

bool SmartcardControl::isAuthenticatedWithRecovery() { return m_withRecovery.load(); }

void SmartcardControl::keysLoaded(bool byRecovery) {
  QL_trace(u"vyr::zph::authprovider::SmartcardControl::keysLoaded", 0);
  if (byRecovery) {
    m_withRecovery.store(true);
  } else {
    m_withCard.store(true);
  }
}

void SmartcardControl::keysUnloaded() {
  QL_trace(u"vyr::zph::authprovider::SmartcardControl::keysUnloaded", 0);
  m_withCard.store(false);
  m_withRecovery.store(false);
}

}  // namespace vyr::zph::authprovider
