// The smartcard credential: authenticates the active user with the card and its PIN or with
// the card's recovery password, registers a new card with the management server, changes the
// PIN and the recovery password, tells whose card is present, and reports each as an audit
// event. Runs on the controller's thread; the card-monitor thread only asks isAuthenticated
// and calls keysUnloaded, so the credential state and the ikey data have a lock of their own.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "audit/AuditEventManager.h"
#include "base/ContextDefaults.h"
#include "base/SecureBuffer.h"
#include "framework/QL_string.h"
#include "platform/win32.h"

namespace vyr::zph::auth {
class ITokenScPki;
}
namespace vyr::zph::base {
class Certificate;
class Context;
class ExceptionStack;
}  // namespace vyr::zph::base
namespace vyr::zph::user {
class UserService;
}

namespace vyr::zph::authprovider {

class iUiControl;
class SmartcardRecoveryData;
class UserDataControl;
class UserSvrRequests;

class SmartcardControl {
 public:
  // Credential states.
  static constexpr int kNoKeys = 1;
  static constexpr int kKeysByCard = 2;
  static constexpr int kKeysByRecovery = 3;
  static constexpr unsigned kRegistrationWaitMs = 60000;

  // ui is not owned and may be null: every dialog step is then skipped.
  explicit SmartcardControl(iUiControl* ui);
  SmartcardControl(const SmartcardControl&) = delete;
  SmartcardControl& operator=(const SmartcardControl&) = delete;
  virtual ~SmartcardControl();

  // "password_timeout" found and true.
  virtual bool isTimeoutEnabled();
  // "password_invalidate" found and true.
  virtual bool isInvalidateEnabled();
  // "password_invalidate_attempts"; 0 when found nowhere.
  virtual int invalidateAttemptLimit();

  // secret: the PIN, the recovery password (recovery) or the single-sign-on secret. False
  // without a loaded user. readerName: the reader the card was used in.
  bool authenticateUser(UserDataControl* user, const WCHAR* secret, bool recovery,
                        std::u16string& readerName, bool silent, bool singleSignOn);
  bool authenticateUserWithCredential(UserDataControl* user, const WCHAR* pin);
  bool authenticateUserWithRecovery(UserDataControl* user, const WCHAR* password);
  bool changePIN(UserDataControl* user, const WCHAR* pin);
  bool changeRecoveryPassword(UserDataControl* user, const WCHAR* password);
  // The subject DN of the card's certificate, read without a PIN verification.
  bool getScUserDN(UserDataControl* user, const QL_string& pin, std::u16string& dn);
  bool isSmartcardPresent();

  // Keys loaded through the card or through the recovery password.
  bool isAuthenticated();
  bool isAuthenticatedWithCard();
  bool isRecoveryAuthenticated();
  void keysLoaded(bool byRecovery);
  // Forgets the credential and wipes the ikey data.
  void keysUnloaded();
  base::SecureBuffer getIkeyData();

  // Steps of the operations above.
  int getState(UserDataControl* user);
  void getUserDirectory(UserDataControl* user, std::u16string& out);
  bool initialiseCredential(UserDataControl* user, const WCHAR* pin);
  bool sendInitSmartcardRequest(UserDataControl* user);
  bool readSmartcardCert(const WCHAR* pin);
  // 0: refused; 1: the registered card; 2: another card with the stored one's mail address.
  int checkCertificateFromCard(UserDataControl* user, bool accept);
  bool getEnvelope(UserDataControl* user, base::SecureBuffer& out);
  bool updateEnvelopeKeyId(UserDataControl* user, const base::SecureBuffer& envelope);
  void checkTaskFailure(UserDataControl* user, unsigned code);
  void checkRecoveryRules(UserDataControl* user, const SmartcardRecoveryData& record);
  void invalidateRecovery(UserDataControl* user);
  void createContext();

  bool isSilent() const { return m_settings.silent; }
  int tokenState() const { return m_tokenState; }
  int keyReference() const { return m_keyReference; }

 protected:
  // Where the control gets its card token and its server link; tests put doubles here.
  virtual std::unique_ptr<auth::ITokenScPki> makeCardToken();
  virtual std::unique_ptr<UserSvrRequests> makeServerRequests(user::UserService* service);
  // The context the card tokens are made with.
  base::Context* context() { return m_context.get(); }

 private:
  void show(unsigned code);
  void showCount(const std::string& name, unsigned code, int count);
  void sendEvent(UserDataControl* user, int eventId, int severity, const char16_t* field,
                 const char16_t* value);
  bool loadStoredCertificate(UserDataControl* user);
  void reloadLocal(UserDataControl* user);
  void setIkeyData(base::SecureBuffer key);
  // The recovery record in the selected token, as a copy with its password record.
  SmartcardRecoveryData loadRecoveryRecord(UserDataControl* user);

  std::unique_ptr<base::Context> m_context;
  base::ContextDefaults m_settings;
  iUiControl* m_ui;
  int m_tokenState = 0;
  base::SecureBuffer m_cardCertBytes;
  base::SecureBuffer m_storedCertBytes;
  std::unique_ptr<base::Certificate> m_cardCert;
  std::unique_ptr<base::Certificate> m_storedCert;
  audit::AuditEventManager m_audit;
  int m_keyReference = 0;

  // Guards the two fields below.
  std::mutex m_credentialLock;
  int m_credentialState = kNoKeys;
  base::SecureBuffer m_ikeyData;
};

}  // namespace vyr::zph::authprovider
