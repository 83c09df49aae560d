// The smartcard credential of one controller. This form has no card access yet: it sees no
// card, never authenticates (each attempt shows 9705, no card present) and reads no
// certificate; the state that follows loaded and unloaded keys is kept as the full control
// keeps it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "authprovider/AuthDependencies.h"
#include "base/SecureBuffer.h"
#include "framework/QL_string.h"

namespace vyr::zph::authprovider {

class IUserRecords;
class iUiControl;

class SmartcardControl : public ISmartcardControl {
 public:
  // ui is not owned and may be null (no error is shown then).
  explicit SmartcardControl(iUiControl* ui);

  virtual bool isSmartcardPresent();
  // False, dn unchanged, when no certificate can be read.
  virtual bool getScUserDN(std::u16string& dn);
  // recovery: pin is the recovery password. readerName: the reader that holds the card.
  virtual bool authenticateUser(IUserRecords& user, const QL_string& pin, bool recovery,
                                std::u16string& readerName, bool silent, bool singleSignOn);
  virtual bool changePIN(IUserRecords& user, const QL_string& pin);
  virtual bool changeRecoveryPassword(IUserRecords& user, const QL_string& password);
  virtual base::SecureBuffer getIkeyData();

  // With the card or with the recovery password.
  bool isAuthenticated() override;
  bool isAuthenticatedWithCard() override;
  virtual bool isAuthenticatedWithRecovery();
  virtual void keysLoaded(bool byRecovery);
  void keysUnloaded() override;

 private:
  bool noCard(const WCHAR* operation);

  iUiControl* m_ui;
  std::atomic<bool> m_withCard{false};
  std::atomic<bool> m_withRecovery{false};
};

}  // namespace vyr::zph::authprovider
