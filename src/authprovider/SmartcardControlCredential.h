// The smartcard credential of SmartcardControl for the controller's operations; the records
// must hold a UserDataControl.
#pragma once

#include <memory>

#include "authprovider/AuthOperationsParts.h"
#include "authprovider/SmartcardControl.h"

namespace vyr::zph::authprovider {

class SmartcardControlCredential : public IAuthSmartcard {
 public:
  explicit SmartcardControlCredential(std::shared_ptr<SmartcardControl> control)
      : m_control(std::move(control)) {}

  bool isSmartcardPresent() override { return m_control->isSmartcardPresent(); }
  bool getScUserDN(IUserRecords& user, std::u16string& dn) override;
  bool authenticateUser(IUserRecords& user, const QL_string& secret, bool recovery,
                        std::u16string& readerName, bool silent, bool singleSignOn) override;
  bool changePIN(IUserRecords& user, const QL_string& pin) override;
  bool changeRecoveryPassword(IUserRecords& user, const QL_string& password) override;
  base::SecureBuffer getIkeyData() override { return m_control->getIkeyData(); }
  bool isAuthenticated() override { return m_control->isAuthenticated(); }
  bool isAuthenticatedWithCard() override { return m_control->isAuthenticatedWithCard(); }
  bool isAuthenticatedWithRecovery() override { return m_control->isRecoveryAuthenticated(); }
  void keysLoaded(bool byRecovery) override { m_control->keysLoaded(byRecovery); }
  void keysUnloaded() override { m_control->keysUnloaded(); }

  SmartcardControl& control() { return *m_control; }

 private:
  std::shared_ptr<SmartcardControl> m_control;
};

}  // namespace vyr::zph::authprovider
