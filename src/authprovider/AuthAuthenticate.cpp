// Authenticating the loaded user: the usable credentials, single sign-on, the dialog loop and
// what each choice leads to, recovery.
#include <limits>
#include <string>

#include "authprovider/AuthOperations.h"
#include "authprovider/CredentialSettings.h"
#include "authprovider/NameComparison.h"
#include "base/Exceptions.h"
#include "clients/NK_sso_data.h"
#include "framework/QL_trace.h"

namespace vyr::zph::authprovider {

namespace {

using vyr::zph::ui::CREDENTIAL;
using vyr::zph::ui::Credentials;

constexpr uint32_t kFlagPassword = 1;
constexpr uint32_t kFlagSmartcard = 2;
constexpr uint32_t kFlagOsToken = 4;
constexpr uint32_t kFlagRecovery = 0x200;
constexpr uint32_t kFlagInitialPassword = 0x10000;

constexpr int kPasswordInitialState = 1;
constexpr int kPasswordLockedState = 4;
constexpr int kSmartcardRecoveryState = 4;
constexpr int kSmartcardLockedState = 5;

constexpr unsigned kErrorNoCredential = 9416;
constexpr unsigned kErrorRecoveryNotAssigned = 9419;
constexpr unsigned kErrorUnknown = 9007;
constexpr unsigned kErrorPasswordExpiring = 9601;
constexpr unsigned kErrorNotCardOwner = 9518;
constexpr unsigned kMessagePasswordChange = 3107;
constexpr DWORD kSingleSignOnRetryMs = 5000;
constexpr int kInitialPasswordDigits = 5;

constexpr int kToasterRecovery = 1;
constexpr int kToasterSmartcard = 2;
constexpr int kToasterPassword = 3;

constexpr int kRecoveryChangeUser = 3;
constexpr int kRecoveryChooseCredential = 4;
constexpr int kRecoveryCancel = 5;
constexpr int kLoadForced = 4;

constexpr const WCHAR* kAuthenticate = u"vyr::zph::authprovider::AuthOperations::authenticateUser";
constexpr const WCHAR* kFailedCreds =
    u"zphlogon: Bugging out of authenticateUser because of a failure to load the available "
    u"creds.\n";

}  // namespace

bool AuthOperations::forcePasswordChange(int kind) {
  switch (kind) {
    case 0:
      return (user().getPasswordUserAction() & 1) != 0;
    case 1:
    case 2:
      return (user().getScPkiUserAction() & 1) != 0;
    default:
      return false;
  }
}

bool AuthOperations::isCredentialLocked(int kind) {
  switch (kind) {
    case 0:
      return user().getPasswordState() == kPasswordLockedState;
    case 1:
    case 2:
      return user().getScPkiState() == kSmartcardLockedState;
    default:
      return false;
  }
}

void AuthOperations::findCredentials(Credentials& credentials) {
  const WCHAR* name = u"vyr::zph::authprovider::AuthOperations::findCredentials";
  QL_trace(name, 0);
  credentials.flags = 0;
  IUserRecords& loaded = user();
  std::u16string account;
  loaded.getActiveUser(Hint_Name, account);
  if (m_parts.keys->getUserLoadedKeyCount(account.empty() ? nullptr : account.c_str()) == 0) {
    unloadAuthenticationKeysResult();
    {
      std::lock_guard<std::recursive_mutex> guard(m_parts.controller->controllerLock());
      m_parts.password->keysUnloaded();
      m_parts.smartcard->keysUnloaded();
    }
    m_parts.osToken->keysUnloaded();
    if (m_parts.controller->state() != NO_USER) m_parts.controller->setState(USER_LOADED);
  }
  std::lock_guard<std::recursive_mutex> guard(m_parts.controller->controllerLock());
  if (loaded.isPasswordAssigned() && !m_parts.password->isAuthenticated() &&
      loaded.getTokenKeyAssignmentCount(TOKEN_PASSWORD) > 0 &&
      hasUsableKey(loaded.getPasswordAuthData())) {
    credentials.flags |= kFlagPassword;
    if (loaded.getPasswordState() == kPasswordInitialState)
      credentials.flags |= kFlagInitialPassword;
  }
  if (loaded.isScPkiAssigned() && !m_parts.smartcard->isAuthenticatedWithCard() &&
      loaded.getTokenKeyAssignmentCount(TOKEN_SMARTCARD) > 0 &&
      hasUsableKey(loaded.getScPkiAuthData())) {
    credentials.flags |= kFlagSmartcard;
    if (loaded.getScPkiState() == kSmartcardRecoveryState &&
        !m_parts.smartcard->isAuthenticatedWithRecovery()) {
      credentials.flags |= kFlagRecovery;
    }
  }
  if (loaded.isWindowsLogonUser() && loaded.isOsAssigned() &&
      loaded.getTokenKeyAssignmentCount(TOKEN_OS) > 0 &&
      hasUsableKey(loaded.getOsTokenWrappedKeys())) {
    bool reset = false;
    if (!m_parts.osToken->isAuthenticated(loaded, reset) && !m_parts.osToken->isInitPending(loaded))
      credentials.flags |= kFlagOsToken;
  }
}

bool AuthOperations::getAvailableRecoveryCredentials(Credentials& credentials) {
  QL_trace(u"vyr::zph::authprovider::AuthOperations::getAvailableRecoveryCredentials", 0);
  credentials.flags = 0;
  IUserRecords& loaded = user();
  std::lock_guard<std::recursive_mutex> guard(m_parts.controller->controllerLock());
  if (loaded.isPasswordAssigned() && !m_parts.password->isAuthenticated() &&
      loaded.getTokenKeyAssignmentCount(TOKEN_PASSWORD) > 0) {
    credentials.flags |= kFlagPassword;
  }
  if (loaded.isScPkiAssigned() && !m_parts.smartcard->isAuthenticated() &&
      loaded.getTokenKeyAssignmentCount(TOKEN_SMARTCARD) > 0) {
    credentials.flags |= kFlagSmartcard;
  }
  return credentials.flags != 0;
}

bool AuthOperations::chooseRecoveryCredentialKind(int& recovery) {
  QL_trace(u"vyr::zph::authprovider::AuthOperations::chooseRecoveryCredential", 0);
  Credentials credentials;
  getAvailableRecoveryCredentials(credentials);
  CREDENTIAL preselected;
  if (recovery == 0) {
    preselected = vyr::zph::ui::CREDENTIAL_PASSWORD;
  } else if (recovery == 1) {
    preselected = vyr::zph::ui::CREDENTIAL_SMARTCARD;
  } else {
    return false;
  }
  switch (m_parts.ui->chooseCredential(credentials, preselected)) {
    case 1:
      recovery = 0;
      return true;
    case 2:
      recovery = 1;
      return true;
    default:
      return false;
  }
}

void AuthOperations::chooseRecoveryCredential(int& recovery) {
  chooseRecoveryCredentialKind(recovery);
}

int AuthOperations::startRecoverCredential(int& recovery, int& nextStep, bool& option) {
  QL_trace(u"vyr::zph::authprovider::AuthOperations::startRecoverCredential", 0);
  Credentials credentials;
  if (!getAvailableRecoveryCredentials(credentials))
    throw AllCredentialsAreAuthorized("No credentials to recover", ZPH_FILE, __LINE__);
  int result = 2;
  // An aborted dialog reports nothing: that is a cancel.
  nextStep = kRecoveryCancel;
  if (m_parts.ui->passwordRecovery(user().control(), recovery, credentials, option))
    m_parts.ui->getPasswordRecoveryResult(result, nextStep);
  if (result == 0) {
    const int code = user().reloadUserData(kLoadForced, false, m_parts.ui.get());
    if (code != 0) {
      m_parts.ui->showError(static_cast<unsigned>(code));
      result = 1;
    }
  }
  return result;
}

bool AuthOperations::setSmartcardUser() {
  const WCHAR* name = u"vyr::zph::authprovider::AuthOperations::setSmartcardUser";
  QL_trace(name, 0);
  QL_trace_message(name, u"zphlogon setSmartcardUser called.\n");
  std::u16string userDn;
  user().getActiveUser(Hint_UserDN, userDn);
  std::u16string cardDn;
  if (!userDn.empty() && m_parts.smartcard->isSmartcardPresent() &&
      m_parts.smartcard->getScUserDN(user(), cardDn) && namesEqualIgnoringCase(cardDn, userDn)) {
    return true;
  }
  std::u16string logonName;
  user().getActiveUser(Hint_Name, logonName);
  const std::u16string account = m_parts.identity->userNameSam();
  if (!logonName.empty() && !account.empty() && namesEqualIgnoringCase(logonName, account))
    return true;
  QL_trace_message(name, u"zphlogon setSmartcardUser failed.\n");
  m_parts.ui->showError(kErrorNotCardOwner);
  return false;
}

bool AuthOperations::trySingleSignOnOnce(const QL_string& pin) {
  std::u16string reader;
  const bool ok = m_parts.smartcard->authenticateUser(user(), pin, false, reader, true, true);
  if (!reader.empty()) m_parts.controller->setReaderName(reader);
  return ok;
}

bool AuthOperations::trySmartcardSingleSignOn() {
  const WCHAR* name = u"vyr::zph::authprovider::AuthOperations::trySmartcardSingleSignOn";
  QL_trace(name, 0);
  {
    const std::unique_ptr<IAuthPolicy> policy = m_parts.policy->reader();
    if (!policyBool(*policy, u"enable_single_sign_on") ||
        !policyBool(*policy, u"enable_windows_logon"))
      return false;
  }
  if (m_parts.smartcard->isAuthenticatedWithCard() || !user().isScPkiAssigned() ||
      !m_parts.smartcard->isSmartcardPresent()) {
    return false;
  }
  NK_sso_data record;
  // The vault client's statuses are failures when negative; success may carry flag bits.
  if (m_parts.sso->retrieve_sso_data(record) < 0) return false;
  if (!setSmartcardUser()) return false;
  const base::SecureBuffer& secret = record.secret();
  std::u16string text(reinterpret_cast<const char16_t*>(secret.data()),
                      secret.size() / sizeof(char16_t));
  const auto end = text.find(u'\0');
  if (end != std::u16string::npos) text.resize(end);
  QL_string pin(text.c_str());
  std::fill(text.begin(), text.end(), u'\0');

  const int failedBefore = user().getScPkiFailedAttempts();
  if (trySingleSignOnOnce(pin)) return loadAuthenticationKeys(1);
  // A wrong PIN is not tried again: the card counts every try towards blocking it. At the
  // largest count a wrong PIN cannot show in the count, so nothing is tried again there.
  if (user().getScPkiFailedAttempts() > failedBefore ||
      failedBefore == std::numeric_limits<int>::max() ||
      user().getScPkiState() == kSmartcardLockedState) {
    QL_trace_message(name, u"zphlogon Single sign-on PIN refused; not trying again.\n");
    return false;
  }
  m_parts.sleeper->sleep(kSingleSignOnRetryMs);
  if (trySingleSignOnOnce(pin)) return loadAuthenticationKeys(1);
  return false;
}

bool AuthOperations::initialPasswordValue(QL_string& out) {
  QL_string value;
  bool valid = readCredentialSetting(kInitialPasswordValue, value) &&
               value.length() == kInitialPasswordDigits;
  for (int i = 0; valid && i < kInitialPasswordDigits; ++i) {
    const WCHAR c = value.wstr()[i];
    valid = c >= u'0' && c <= u'9';
  }
  if (!valid) {
    QL_trace_message(kAuthenticate,
                     u"zphlogon The initial password setting is missing or malformed.\n");
    out = u"";
    return false;
  }
  out = value;
  return true;
}

bool AuthOperations::startAuthenticateUser(int kind, QL_string& secret, bool changeRequested,
                                           bool checkOnly) {
  QL_trace(u"vyr::zph::authprovider::AuthOperations::startAuthenticateUser", 0);
  IUserRecords& loaded = user();
  bool ok = false;
  bool due = false;
  if (kind == 1 || kind == 2) {
    std::u16string reader;
    ok = m_parts.smartcard->authenticateUser(loaded, secret, kind == 2, reader, false, false);
    if (!reader.empty()) m_parts.controller->setReaderName(reader);
  } else if (kind == 0) {
    ok = m_parts.password->authenticateUser(loaded, secret, checkOnly);
    if (checkOnly || !ok) return ok;
    due = m_parts.password->isPasswordChangeRequired(loaded);
    if (!due && m_parts.password->isPasswordChangeWarningRequired(loaded) >= 0)
      m_parts.ui->showError(kErrorPasswordExpiring);
  } else {
    return false;
  }
  if (!ok) return false;
  const bool forced = forcePasswordChange(kind);
  if (forced && !changeRequested) m_parts.ui->showMessage(loaded.control(), kMessagePasswordChange);
  // A token still in its initial state was opened with a value others know: it is changed
  // before any key is loaded with it.
  const bool initial = kind == 0 && loaded.getPasswordState() == kPasswordInitialState;
  const bool required = due || forced || initial;
  if (changeRequested || required) {
    bool changed = false;
    if (kind == 0) {
      changed = m_parts.password->changePassword(loaded, 1, secret);
    } else if (kind == 1) {
      changed = m_parts.smartcard->changePIN(loaded, secret);
    } else {
      changed = m_parts.smartcard->changeRecoveryPassword(loaded, secret);
    }
    if (required && !changed) return false;
  }
  const bool loadedKeys = loadAuthenticationKeys(kind);
  if (required && forced) {
    if (kind == 0) {
      loaded.setPasswordUserAction(loaded.getPasswordUserAction() & ~1);
    } else {
      loaded.setScPkiUserAction(loaded.getScPkiUserAction() & ~1);
    }
  }
  return loadedKeys;
}

AuthResult AuthOperations::dialogLoop(Credentials& credentials, int preselected,
                                      bool allowUserChange, bool& smartcardSuccess) {
  UiControl& ui = *m_parts.ui;
  AuthResult result = AUTH_FAILED;
  int P = preselected;
  bool singleSignOnTried = false;
  for (;;) {
    // Once per call: each try may count against the card's PIN.
    if (!singleSignOnTried) {
      singleSignOnTried = true;
      if (trySmartcardSingleSignOn()) {
        ui.toasterMessage(kToasterSmartcard);
        m_parts.controller->setLastCredential(kFlagSmartcard);
        smartcardSuccess = true;
        return AUTH_SUCCESS;
      }
    }
    m_parts.password->showTimeoutIfRequired(user());
    QL_trace_message(kAuthenticate, u"zphlogon: attempting UiControl::authenticateUser.\n");
    if (!ui.authenticateUser(user().control(), credentials, static_cast<CREDENTIAL>(P),
                             allowUserChange ? 1 : 0)) {
      return result;
    }
    AuthSelection selection = AUTHENTICATE_CANCEL;
    QL_string secret;
    bool newPasswordRequired = false;
    ui.getAuthenticateResponse(selection, secret, newPasswordRequired);
    QL_trace_message(kAuthenticate,
                     u"zphlogon getAuthenticateResponse is telling me we have auth_selection %i.\n",
                     static_cast<int>(selection));
    bool done = false;
    switch (selection) {
      case AUTHENTICATE_PASSWORD: {
        const bool initialState = (credentials.flags & kFlagPassword) != 0 &&
                                  (credentials.flags & kFlagInitialPassword) != 0;
        if (initialState && !startAuthenticateUser(0, secret, newPasswordRequired, true) &&
            !initialPasswordValue(secret)) {
          // Trying an empty or made-up value would count a wrong attempt against the user.
          QL_trace_message(kAuthenticate,
                           u"zphlogon No initial password to try; asking the user instead.\n");
          credentials.flags &= ~kFlagInitialPassword;
          break;
        }
        if (startAuthenticateUser(0, secret, newPasswordRequired, false)) {
          result = AUTH_SUCCESS;
          ui.toasterMessage(kToasterPassword);
          m_parts.controller->setLastCredential(kFlagPassword);
          done = true;
        } else if (credentials.flags == kFlagInitialPassword) {
          m_parts.controller->setLastCredential(kFlagInitialPassword);
          done = true;
        } else if ((credentials.flags & kFlagInitialPassword) != 0) {
          // Neither stored value opened it (or the change was not made): the user is asked.
          credentials.flags &= ~kFlagInitialPassword;
        }
        break;
      }
      case AUTHENTICATE_SMARTCARD:
      case AUTHENTICATE_SCPKI_RECOVERY:
        QL_trace_message(kAuthenticate,
                         u"zphlogon AUTHENTICATE_SMARTCARD or AUTHENTICATE_SCPKI_RECOVERY.\n");
        if (!setSmartcardUser()) {
          QL_trace_message(kAuthenticate,
                           u"zphlogon setSmartcardUser failed. Going to AUTH_CHANGE_USER.\n");
          result = AUTH_CHANGE_USER;
          done = true;
          break;
        }
        QL_trace_message(kAuthenticate, u"zphlogon setSmartcardUser succeeded.\n");
        if (startAuthenticateUser(selection, secret, newPasswordRequired, false)) {
          const bool recovery = selection == AUTHENTICATE_SCPKI_RECOVERY;
          ui.toasterMessage(recovery ? kToasterRecovery : kToasterSmartcard);
          m_parts.controller->setLastCredential(recovery ? kFlagRecovery : kFlagSmartcard);
          result = AUTH_SUCCESS;
          // The monitor watches the card that proved the user; a recovery logon had none, and
          // an empty reader would read as its removal.
          smartcardSuccess = !recovery;
          done = true;
        }
        break;
      case AUTHENTICATE_CHANGE_USER:
        result = AUTH_CHANGE_USER;
        done = true;
        break;
      case AUTHENTICATE_CANCEL:
        result = AUTH_FAILED;
        done = true;
        break;
      case AUTHENTICATE_CHOOSE_CREDENTIAL:
        P = ui.chooseCredential(credentials, static_cast<CREDENTIAL>(P));
        break;
      case AUTHENTICATE_RECOVER_PASSWORD:
      case AUTHENTICATE_RECOVER_SMARTCARD: {
        int recovery = selection == AUTHENTICATE_RECOVER_PASSWORD ? 0 : 1;
        for (;;) {
          int next = kRecoveryCancel;
          if (startRecoverCredential(recovery, next, allowUserChange) == 0) {
            P = next == 0 ? static_cast<int>(kFlagPassword) : static_cast<int>(kFlagRecovery);
            break;
          }
          if (next == kRecoveryChooseCredential) {
            chooseRecoveryCredentialKind(recovery);
            continue;
          }
          result = next == kRecoveryChangeUser ? AUTH_CHANGE_USER : AUTH_FAILED;
          done = true;
          break;
        }
        break;
      }
      case AUTHENTICATE_OSTOKEN:
        result = doOStoken();
        m_parts.controller->setLastCredential(kFlagOsToken);
        done = true;
        break;
      default:
        break;
    }
    secret.clear();
    if (done) return result;
  }
}

AuthResult AuthOperations::authenticateUser(bool suppressUI, bool allowUserChange) {
  QL_trace(kAuthenticate, 0);
  AuthResult result = AUTH_FAILED;
  const AuthEventPtr event = m_parts.controller->currentEvent();
  const bool getkey = event && event->type() == GETKEY;
  const AuthEventReason reason = event ? event->reason() : REASON_PLAIN;
  IUserRecords& loaded = user();
  try {
    if (getkey) {
      if (m_parts.keys->isKeyLoaded(event->keyId())) {
        QL_trace_message(kAuthenticate,
                         u"zphlogon: Bugging out of authenticateUser because the requested key is "
                         u"already loaded.\n");
        return AUTH_SUCCESS;
      }
      if (!loaded.anyCredentialAssignedForKey(event->keyId())) {
        if (allowUserChange) {
          QL_trace_message(kAuthenticate,
                           u"zphlogon: Bugging out of authenticateUser because the requested key "
                           u"is not available to the selected user (2).\n");
          return AUTH_CHANGE_USER;
        }
        QL_trace_message(kAuthenticate, kFailedCreds);
        return AUTH_INVALID_USER;
      }
    } else if (!loaded.anyCredentialAssigned()) {
      if (loaded.isUserChosen()) {
        QL_trace_message(kAuthenticate,
                         u"zphlogon isUserChosen is true, anyCredentialAssigned is false.\n");
        m_parts.ui->showError(kErrorNoCredential);
      }
      QL_trace_message(kAuthenticate, kFailedCreds);
      return AUTH_INVALID_USER;
    }

    Credentials credentials;
    findCredentials(credentials);
    const int last = m_parts.controller->lastCredential();
    int P = (last != 0 && (credentials.flags & static_cast<uint32_t>(last)) != 0) ? last : 0;

    if (getkey) {
      if (!m_parts.password->isAuthenticated() &&
          loaded.isTokenAssignedForKey(event->keyId(), TOKEN_PASSWORD)) {
        P = kFlagPassword;
      } else if (!m_parts.smartcard->isAuthenticated() &&
                 loaded.isTokenAssignedForKey(event->keyId(), TOKEN_SMARTCARD)) {
        P = kFlagSmartcard;
      } else if (allowUserChange) {
        QL_trace_message(kAuthenticate,
                         u"zphlogon: Bugging out of authenticateUser because the requested key is "
                         u"not available to the selected user.\n");
        return AUTH_CHANGE_USER;
      } else {
        QL_trace_message(kAuthenticate, kFailedCreds);
        return AUTH_INVALID_USER;
      }
    }

    if (reason == REASON_CONTINUE_RECOVER_SMARTCARD) {
      if ((credentials.flags & kFlagSmartcard) == 0) {
        QL_trace_message(kAuthenticate, u"zphlogon !credentialTypes.isScPkiAvailable.\n");
        throw user::NoSuchKeyAssignment(
            "Attempting to recover SmartCard credential no longer assigned to this user.", ZPH_FILE,
            __LINE__);
      }
      P = kFlagRecovery;
    } else if (reason == REASON_CONTINUE_RECOVER_PASSWORD) {
      if ((credentials.flags & kFlagPassword) == 0) {
        QL_trace_message(kAuthenticate, u"zphlogon !credentialTypes.isPasswordAvailable.\n");
        throw user::NoSuchKeyAssignment(
            "Attempting to recover Password credential no longer assigned to this user.", ZPH_FILE,
            __LINE__);
      }
      P = kFlagPassword;
    } else if (credentials.flags == 0) {
      QL_trace_message(kAuthenticate, u"zphlogon !credentialTypes.areAnyAvailable.\n");
      if (!allowUserChange) {
        QL_trace_message(kAuthenticate,
                         u"zphlogon: Bugging out of authenticateUser because the user is already "
                         u"logged on to all available creds.\n");
        return AUTH_SUCCESS;
      }
      QL_trace_message(kAuthenticate,
                       u"zphlogon !credentialTypes.areAnyAvailable and allowUserChange.\n");
      if (loaded.isUserChosen()) {
        QL_trace_message(kAuthenticate,
                         u"zphlogon !credentialTypes.areAnyAvailable and allowUserChange and "
                         u"m_currently_loaded_user.isUserChosen.\n");
        m_parts.ui->showError(kErrorNoCredential);
      }
      return AUTH_CHANGE_USER;
    }

    bool smartcardSuccess = false;
    result = dialogLoop(credentials, P, allowUserChange, smartcardSuccess);
    if (smartcardSuccess) startReaderMonitor();
  } catch (const user::NoSuchKeyAssignment& e) {
    QL_trace_message(kAuthenticate, u"zphlogon %S exception swallowed %i %S.\n",
                     e.getName().c_str(), static_cast<int>(e.getErrorCode()), e.what());
    if (!suppressUI) m_parts.ui->showError(kErrorRecoveryNotAssigned);
  } catch (const base::ExceptionStack& e) {
    QL_trace_message(kAuthenticate, u"zphlogon %S exception swallowed %i %S.\n",
                     e.getName().c_str(), static_cast<int>(e.getErrorCode()), e.what());
    if (!suppressUI) m_parts.ui->showError(e.getErrorCode());
  } catch (...) {
    QL_trace_message(kAuthenticate, u"zphlogon Unrecognised exception swallowed.\n");
    if (!suppressUI) m_parts.ui->showError(kErrorUnknown);
  }
  QL_trace_message(kAuthenticate, u"zphlogon authenticateUser returning %i (%s).\n",
                   static_cast<int>(result), result == AUTH_SUCCESS ? u"success" : u"failure");
  return result;
}

}  // namespace vyr::zph::authprovider
