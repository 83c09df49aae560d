#include "authprovider/SmartcardControlCredential.h"

namespace vyr::zph::authprovider {

bool SmartcardControlCredential::getScUserDN(IUserRecords& user, std::u16string& dn) {
  // The owner of a card is asked for before any PIN is typed.
  return m_control->getScUserDN(user.control(), QL_string(u""), dn);
}

bool SmartcardControlCredential::authenticateUser(IUserRecords& user, const QL_string& secret,
                                                  bool recovery, std::u16string& readerName,
                                                  bool silent, bool singleSignOn) {
  return m_control->authenticateUser(user.control(), secret.wstr(), recovery, readerName, silent,
                                     singleSignOn);
}

bool SmartcardControlCredential::changePIN(IUserRecords& user, const QL_string& pin) {
  return m_control->changePIN(user.control(), pin.wstr());
}

bool SmartcardControlCredential::changeRecoveryPassword(IUserRecords& user,
                                                        const QL_string& password) {
  return m_control->changeRecoveryPassword(user.control(), password.wstr());
}

}  // namespace vyr::zph::authprovider
