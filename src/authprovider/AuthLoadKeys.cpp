// Turning an authenticated credential into loaded keys, reloading them after the user's
// records changed, unloading them, the OS-token logon and the reader monitor.
#include <string>

#include "authprovider/AuthOperations.h"
#include "base/Exceptions.h"
#include "framework/QL_trace.h"

namespace vyr::zph::authprovider {

namespace {

constexpr int kNoSuchUser = 9800;
constexpr int kServerChannelError = 10100;
constexpr int kLoadForced = 4;
constexpr int kLoadLocal = 1;
constexpr int kToasterOsToken = 4;

// The controller's monitor slot holds the reader while it watches the card.
class MonitoredReaderSlot : public IReaderMonitor {
 public:
  explicit MonitoredReaderSlot(std::unique_ptr<auth::IMonitoredReader> reader)
      : m_reader(std::move(reader)) {}
  void stopMonitor(auth::IReaderNotifyTarget* target) override { m_reader->stopMonitor(target); }

 private:
  std::unique_ptr<auth::IMonitoredReader> m_reader;
};

}  // namespace

bool AuthOperations::loadAuthenticationKeys(int kind) {
  QL_trace(u"vyr::zph::authprovider::AuthOperations::loadAuthenticationKeys", 0);
  std::lock_guard<std::recursive_mutex> guard(m_parts.controller->controllerLock());
  IUserRecords& loaded = user();
  std::string wrapped;
  base::SecureBuffer key;
  switch (kind) {
    case 0:
      wrapped = loaded.getPasswordAuthData();
      key = m_parts.password->getIkeyData();
      break;
    case 1:
      wrapped = loaded.getScPkiAuthData();
      key = m_parts.smartcard->getIkeyData();
      break;
    case 2:
      wrapped = loaded.getScPkiRecoveryAuthData();
      key = m_parts.smartcard->getIkeyData();
      break;
    default:
      break;
  }
  // Before the request: the vault may load the keys even when its answer says otherwise.
  m_parts.controller->keyLoadRequested();
  const bool ok = m_parts.keys->loadKeys(key, wrapped, mapUiCredIdToTokenType(kind));
  key.clear();
  if (!ok) return false;
  if (kind == 0) {
    m_parts.password->keysLoaded();
  } else if (kind == 1 || kind == 2) {
    m_parts.smartcard->keysLoaded(kind == 2);
  }
  return true;
}

bool AuthOperations::reloadAuthenticatedKeys() {
  std::lock_guard<std::recursive_mutex> guard(m_parts.controller->controllerLock());
  IUserRecords& loaded = user();
  bool any = false;
  if (m_parts.password->isAuthenticated()) {
    base::SecureBuffer key = m_parts.password->getIkeyData();
    m_parts.controller->keyLoadRequested();
    any = m_parts.keys->loadKeys(key, loaded.getPasswordAuthData(), TOKEN_PASSWORD) || any;
    key.clear();
  }
  if (m_parts.smartcard->isAuthenticated()) {
    const std::string wrapped = m_parts.smartcard->isAuthenticatedWithCard()
                                    ? loaded.getScPkiAuthData()
                                    : loaded.getScPkiRecoveryAuthData();
    base::SecureBuffer key = m_parts.smartcard->getIkeyData();
    m_parts.controller->keyLoadRequested();
    any = m_parts.keys->loadKeys(key, wrapped, TOKEN_SMARTCARD) || any;
    key.clear();
  }
  if (loaded.isOsAssigned() && checkOsTokenState(true)) {
    base::SecureBuffer key;
    std::string wrapped;
    if (m_parts.osToken->logon(loaded, key, wrapped)) {
      m_parts.controller->keyLoadRequested();
      m_parts.keys->loadKeys(key, wrapped, TOKEN_OS);
      any = true;
    }
    key.clear();
  }
  return any;
}

int AuthOperations::reloadAuthenticationKeys(bool fromPingedUsers, bool silent) {
  const WCHAR* name = u"vyr::zph::authprovider::AuthOperations::reloadAuthenticationKeys";
  QL_trace(name, 0);
  iUiControl* ui = dialogs(silent);
  IUserRecords& loaded = user();
  int error = 0;
  if (fromPingedUsers) {
    const UserHint hint = loaded.getHint();
    error =
        m_parts.pingedUsers->ping(hint, true, &loaded, ui, nullptr) == 0 ? 0 : kServerChannelError;
  } else {
    error = loaded.reloadUserData(kLoadForced, false, ui);
    if (error == kNoSuchUser) {
      QL_trace_message(name, u"zphlogon reloadUserData failed in reloadAuthenticationKeys.\n");
      // A load itself: it takes the controller lock inside the load mutex to drop the user,
      // so never under that lock.
      loaded.dropUser();
    }
  }
  if (!loaded.isUserLoaded()) {
    unloadAuthenticationKeysResult();
    m_parts.controller->setState(NO_USER);
    m_parts.broadcast->notifyChange();
    m_parts.postAuthSync->stop();
    return error;
  }
  if (error == 0) {
    std::u16string account;
    loaded.getActiveUser(Hint_Name, account);
    if (m_parts.keys->getUserLoadedKeyCount(account.empty() ? nullptr : account.c_str()) > 0 &&
        reloadAuthenticatedKeys()) {
      m_parts.broadcast->notifyChange();
    }
  }
  return error;
}

bool AuthOperations::unloadAuthenticationKeysResult() {
  QL_trace(u"vyr::zph::authprovider::AuthOperations::unloadAuthenticationKeys", 0);
  std::lock_guard<std::recursive_mutex> guard(m_parts.controller->controllerLock());
  if (!m_parts.keys->unloadAllKeys()) return false;
  m_parts.controller->allKeysUnloaded();
  m_parts.password->keysUnloaded();
  m_parts.smartcard->keysUnloaded();
  m_parts.osToken->keysUnloaded();
  return true;
}

void AuthOperations::unloadAuthenticationKeys() { unloadAuthenticationKeysResult(); }

bool AuthOperations::unloadCredentialKeysResult(int tokenType) {
  QL_trace(u"vyr::zph::authprovider::AuthOperations::unloadCredentialKeys", 0);
  std::lock_guard<std::recursive_mutex> guard(m_parts.controller->controllerLock());
  IUserRecords& loaded = user();
  const std::vector<user::KeyAssignment> assignments = loaded.keyAssignments();
  if (assignments.empty()) return false;
  bool unloaded = false;
  for (const auto& assignment : assignments) {
    if (assignment.TokenType != tokenType) continue;
    bool stillNeeded = false;
    for (const auto& other : loaded.getKeyAssignments(assignment.KeyGUID)) {
      if (other.TokenType == tokenType) continue;
      switch (mapTokenTypeToUiCredId(other.TokenType)) {
        case 0:
          stillNeeded = stillNeeded || m_parts.password->isAuthenticated();
          break;
        case 1:
          stillNeeded = stillNeeded || m_parts.smartcard->isAuthenticatedWithCard();
          break;
        default:
          break;
      }
    }
    if (stillNeeded) continue;
    if (!m_parts.keys->unloadKey(assignment.KeyGUID.c_str()))
      throw UnloadKeysFailed("Key unload failed", ZPH_FILE, __LINE__);
    unloaded = true;
  }
  if (!unloaded) return false;
  const int kind = mapTokenTypeToUiCredId(tokenType);
  if (kind == 0) {
    m_parts.password->keysUnloaded();
  } else if (kind == 1) {
    m_parts.smartcard->keysUnloaded();
  }
  return true;
}

void AuthOperations::unloadCredentialKeys(TokenType tokenType) {
  unloadCredentialKeysResult(tokenType);
}

AuthResult AuthOperations::doOStoken() {
  const WCHAR* name = u"vyr::zph::authprovider::AuthOperations::doOStoken";
  QL_trace(name, 0);
  IUserRecords& loaded = user();
  bool reset = false;
  if (!loaded.isUserLoaded() || !loaded.isWindowsLogonUser() || !loaded.isOsAssigned() ||
      loaded.getTokenKeyAssignmentCount(TOKEN_OS) == 0 ||
      m_parts.osToken->isAuthenticated(loaded, reset)) {
    return AUTH_FAILED;
  }
  loaded.reloadUserData(kLoadLocal, false, nullptr);
  base::SecureBuffer key;
  std::string wrapped;
  if (!m_parts.osToken->init(loaded, m_parts.ui.get(), m_parts.controller->osTokenEventName()) ||
      !m_parts.osToken->logon(loaded, key, wrapped)) {
    return AUTH_FAILED;
  }
  bool ok = false;
  {
    std::lock_guard<std::recursive_mutex> guard(m_parts.controller->controllerLock());
    m_parts.controller->keyLoadRequested();
    ok = m_parts.keys->loadKeys(key, wrapped, TOKEN_OS);
    key.clear();
    // The plug-in counts itself logged on after logon; without keys in the vault it is not.
    if (!ok) m_parts.osToken->keysUnloaded();
  }
  if (!ok) {
    QL_trace_message(name, u"zphlogon Loading the OS token's keys failed.\n");
    return AUTH_FAILED;
  }
  m_parts.controller->setState(USER_AUTHENTICATED);
  m_parts.broadcast->notifyChange();
  m_parts.ui->toasterMessage(kToasterOsToken);
  return AUTH_SUCCESS;
}

bool AuthOperations::checkOsTokenState(bool queueLogon) {
  QL_trace(u"vyr::zph::authprovider::AuthOperations::checkOsTokenState", 0);
  bool reset = false;
  const bool authenticated = m_parts.osToken->isAuthenticated(user(), reset);
  if (queueLogon && reset)
    m_parts.controller->addEvent(makeAuthEvent(LOGON, REASON_OS_TOKEN_TRIGGER));
  return authenticated;
}

void AuthOperations::startReaderMonitor() {
  const WCHAR* name = u"vyr::zph::authprovider::AuthOperations::startReaderMonitor";
  QL_trace(name, 0);
  IAuthController& controller = *m_parts.controller;
  try {
    controller.setReaderMonitor(nullptr);
    std::unique_ptr<auth::IMonitoredReader> reader =
        m_parts.readers->makeReader(controller.readerName());
    if (!reader)
      throw auth::ReaderNotPresent("The card's reader cannot be opened.", ZPH_FILE, __LINE__);
    if (!reader->isCardPresent())
      throw auth::ReaderCardNotPresent("No card in the reader.", ZPH_FILE, __LINE__);
    reader->startMonitor(&controller.readerTarget());
    controller.setReaderMonitor(std::make_unique<MonitoredReaderSlot>(std::move(reader)));
    return;
  } catch (const base::ExceptionStack& e) {
    QL_trace_message(name, u"%S exception swallowed %i %S.\n", e.getName().c_str(),
                     static_cast<int>(e.getErrorCode()), e.what());
  } catch (...) {
    QL_trace_message(name, u"Unrecognised exception swallowed.\n");
  }
  controller.smartcard_removed();
}

}  // namespace vyr::zph::authprovider
