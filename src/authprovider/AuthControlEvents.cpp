// The controller thread: takes the queued events one at a time and runs the state machine.
#include <memory>

#include "authprovider/AuthControl.h"
#include "base/Exceptions.h"
#include "framework/QL_trace.h"
#include "platform/synch.h"

namespace vyr::zph::authprovider {

namespace {

constexpr const WCHAR* kLogonDoneEvent = u"{c2b481e9-e0a4-41b3-b68b-cdec449d37e7}";
constexpr unsigned kErrorNotExceptionStack = 9000;
constexpr unsigned kErrorNoUserName = 9802;
constexpr unsigned kMessageAuthenticationOff = 3108;
constexpr int kReloadByStoredHint = 2;
constexpr int kRecoveryNextStepDone = 5;
constexpr int kRecoveryNextStepChangeUser = 3;
constexpr int kRecoveryNextStepChooseCredential = 4;

constexpr const WCHAR* kThread = u"vyr::zph::authprovider::AuthControl::mainThread";

const WCHAR* boolText(bool value) { return value ? u"true" : u"false"; }

void trace(const WCHAR* format) { QL_trace_message(kThread, format); }

}  // namespace

void AuthControl::mainThread() {
  QL_trace(kThread, 0);
  m_logonDone = std::make_unique<QL_event>(kLogonDoneEvent, false, true);
  for (;;) {
    try {
      m_parts.pingedUsers->clear();
    } catch (const base::ExceptionStack& e) {
      QL_trace_message(kThread, u"Swallowed exception %i %S.\n", static_cast<int>(e.getErrorCode()),
                       e.what());
    }
    if (!m_queueSignal.wait(INFINITE)) {
      QL_trace_message(kThread, u"Wait failed!\n");
      return;
    }
    bool forceChangeUser = false;
    int recoveryCredential = 0;
    while (!m_queue->isEmpty()) {
      AuthEventPtr event = m_queue->next();
      if (!event) break;
      m_currentEvent = event;
      QL_trace_message(kThread, u"zphlogon Got event %s off the queue.\n",
                       event->toString().c_str());
      bool keepQueued = false;
      bool goOn = true;
      unsigned failure = 0;
      try {
        goOn = handleEvent(event, forceChangeUser, recoveryCredential, keepQueued);
      } catch (const base::ExceptionStack& e) {
        QL_trace_message(kThread, u"UNHANDLED exception %i %S.\n",
                         static_cast<int>(e.getErrorCode()), e.what());
        failure = e.getErrorCode();
      } catch (...) {
        QL_trace_message(kThread, u"UNHANDLED unrecognised exception.\n");
        failure = kErrorNotExceptionStack;
      }
      if (!goOn) return;
      if (failure != 0) {
        m_queue->removeEvent(event);
        completeLogoffAbort(event);
        m_currentEvent.reset();
        showErrorSafely(failure);
        // What is still queued must not wait for the next event to arrive.
        if (!m_queue->isEmpty()) m_queueSignal.set();
        break;
      }
      if (!keepQueued) m_queue->removeEvent(event);
      completeLogoffAbort(event);
      m_currentEvent.reset();
    }
  }
}

void AuthControl::completeLogoffAbort(const AuthEventPtr& event) {
  // Only once the LOGOFF is off the queue: a second LOGOFF that came before would have been
  // refused as a duplicate after setting the abort again, and nothing would clear it.
  if (event->type() != LOGOFF) return;
  try {
    m_parts.dialogs->abortComplete();
  } catch (const base::ExceptionStack& e) {
    QL_trace_message(kThread, u"Swallowed exception %i %S.\n", static_cast<int>(e.getErrorCode()),
                     e.what());
  }
}

bool AuthControl::handleEvent(const AuthEventPtr& event, bool& forceChangeUser,
                              int& recoveryCredential, bool& keepQueued) {
  const AuthState before = state();
  switch (event->type()) {
    case KILL:
      handleKill(before);
      return false;
    case LOGOFF:
      handleLogoff(before);
      return true;
    default:
      break;
  }
  // One reader for the event's policy tests.
  const std::unique_ptr<IAuthPolicy> policy = m_deps->policy->reader();
  if (!policyBool(*policy, u"enable_authentication", true)) {
    if (event->type() == LOGON && event->reason() == REASON_PLAIN)
      m_parts.dialogs->showMessage(kMessageAuthenticationOff);
    setLogonDone();
    return true;
  }
  if (event->type() == GETKEY && !policyBool(*policy, u"enable_auth_on_file_access", false)) {
    setLogonDone();
    return true;
  }
  switch (event->type()) {
    case SYNC_USER:
      handleSyncUser(before);
      break;
    case LOGON:
    case GETKEY:
      handleLogonOrGetkey(event, forceChangeUser, keepQueued);
      break;
    case RECOVER_CRED:
      handleRecover(event, forceChangeUser, recoveryCredential, keepQueued);
      break;
    default:
      trace(u"zphlogon removing event from queue.\n");
      break;
  }
  return true;
}

void AuthControl::unloadForLogoff() {
  // The keys go before the synchronisation is stopped, since stopping waits for an attempt in
  // flight and that may wait for a silent server. The attempt cannot load them again: its
  // reload checks each credential under the controller lock, and the unload clears them all
  // under that lock.
  try {
    m_parts.operations->unloadAuthenticationKeys();
    m_deps->vault->remove_sso_data(nullptr);
    if (state() == USER_AUTHENTICATED) setState(USER_LOADED);
    broadcast();
  } catch (...) {
    m_parts.postAuthSync->stop();
    throw;
  }
  m_parts.postAuthSync->stop();
}

void AuthControl::handleKill(AuthState before) {
  // Every step is tried: the thread ends whatever fails, or the destructor would wait forever.
  auto attempt = [](auto step) {
    try {
      step();
    } catch (const base::ExceptionStack& e) {
      QL_trace_message(kThread, u"Swallowed exception %i %S.\n", static_cast<int>(e.getErrorCode()),
                       e.what());
    } catch (...) {
      QL_trace_message(kThread, u"Unrecognised exception swallowed.\n");
    }
  };
  if (before == USER_AUTHENTICATED || mayHoldKeys()) attempt([this] { unloadForLogoff(); });
  attempt([this] { m_parts.dialogs->abortComplete(); });
  m_queue->clear();
  m_currentEvent.reset();
}

void AuthControl::handleLogoff(AuthState before) {
  // The abort is completed after the event leaves the queue, also when the unloading fails
  // (the failure is then shown as any other). Keys a failed step left loaded go too.
  if (before == USER_AUTHENTICATED || mayHoldKeys()) unloadForLogoff();
  m_parts.pingedUsers->clear();
}

void AuthControl::handleSyncUser(AuthState before) {
  if (before != USER_AUTHENTICATED) return;
  // The synchronisation reloads the same user: stopped first (stop waits for an attempt in
  // flight), so that one reload runs at a time.
  m_parts.postAuthSync->stop();
  int result = 0;
  try {
    result = m_parts.operations->reloadAuthenticationKeys(false, false);
  } catch (...) {
    resumeSync();
    throw;
  }
  resumeSync();
  if (result != 0) m_parts.dialogs->showError(static_cast<unsigned>(result));
}

void AuthControl::resumeSync() {
  bool loaded = false;
  {
    std::lock_guard<std::recursive_mutex> guard(m_controllerLock);
    loaded = m_parts.user->isUserLoaded();
  }
  if (loaded)
    m_parts.postAuthSync->start(state() != USER_AUTHENTICATED, m_parts.user->wasSyncWarningShown());
}

void AuthControl::handleLogonOrGetkey(const AuthEventPtr& event, bool& forceChangeUser,
                                      bool& keepQueued) {
  const bool getkey = event->type() == GETKEY;
  const AuthEventReason reason = event->reason();
  const bool suppressUI = getkey && !forceChangeUser;
  QL_trace_message(kThread,
                   u"zphlogon suppressUI set to %s. getkey is %s, force_change_user is %s.\n",
                   boolText(suppressUI), boolText(getkey), boolText(forceChangeUser));
  QL_trace_message(kThread, u"zphlogon doing %s operation.\n", getkey ? u"getkey" : u"logon");
  m_parts.postAuthSync->stop();

  // Step 2: a loaded user is refreshed from the server first.
  if (state() != NO_USER && reason != REASON_CONTINUE_RECOVER_PASSWORD &&
      reason != REASON_CONTINUE_RECOVER_SMARTCARD && reason != REASON_OS_TOKEN_TRIGGER) {
    trace(u"zphlogon user already loaded; standard logon/getkey.\n");
    m_parts.operations->reloadAuthenticationKeys(true, suppressUI);
    bool loaded = false;
    {
      std::lock_guard<std::recursive_mutex> guard(m_controllerLock);
      loaded = m_parts.user->isUserLoaded();
    }
    if (!loaded) {
      trace(u"zphlogon loaded user is ... not loaded.\n");
      setState(NO_USER);
      trace(u"zphlogon setting force_change_user to true, because isUserLoaded failed.\n");
      forceChangeUser = true;
    }
  }

  // Step 3: find the user.
  if (state() == NO_USER) {
    QL_trace_message(kThread,
                     u"zphlogon calling getUserAndData for logon attempt.suppressUI is %s, "
                     u"force_change_user is %s, OS token logon is %s\n",
                     boolText(suppressUI), boolText(forceChangeUser),
                     boolText(reason == REASON_OS_TOKEN_TRIGGER));
    if (m_parts.operations->getUserAndData(suppressUI, forceChangeUser,
                                           reason == REASON_OS_TOKEN_TRIGGER)) {
      trace(u"zphlogon getUserAndData succeeded.\n");
      setState(USER_LOADED);
    } else {
      QL_trace_message(kThread,
                       u"zphlogon getUserAndData failed, m_state == NO_USER!, force_change_user is "
                       u"%s but about to be reset...\n",
                       boolText(forceChangeUser));
    }
    forceChangeUser = false;
    trace(
        u"zphlogon setting force_change_user to false, because getUserAndData has finished, so "
        u"it's served its purpose.\n");
  }

  if (state() == USER_LOADED) {
    logonLoadedUser(event, suppressUI, forceChangeUser, keepQueued);
    if (keepQueued) return;
  } else if (state() == USER_AUTHENTICATED) {
    logonAuthenticatedUser(event, suppressUI);
  }
  trace(u"zphlogon removing event from queue.\n");
}

void AuthControl::logonLoadedUser(const AuthEventPtr& event, bool suppressUI, bool& forceChangeUser,
                                  bool& keepQueued) {
  IUserDataControl& user = *m_parts.user;
  bool loaded = false;
  {
    std::lock_guard<std::recursive_mutex> guard(m_controllerLock);
    loaded = user.isUserLoaded();
  }
  // Step 4.1: the record was dropped; load it again by its stored hint (may ask the server
  // and show dialogs, so not under the controller lock).
  if (!loaded) {
    trace(u"zphlogon loaded user is not loaded for some reason.\n");
    const std::u16string hint = user.hintText();
    if (hint.empty()) {
      QL_trace_message(kThread, u"No username supplied with hint type %s. Fail.\n",
                       user.hintTypeName().c_str());
      m_parts.dialogs->showError(kErrorNoUserName);
    } else {
      const int result = user.reloadUserData(kReloadByStoredHint, !suppressUI);
      if (result != 0) {
        QL_trace_message(kThread, u"zphlogon loaded user failed to load for reason %i.\n", result);
        m_parts.dialogs->showError(static_cast<unsigned>(result));
      }
    }
    std::lock_guard<std::recursive_mutex> guard(m_controllerLock);
    loaded = user.isUserLoaded();
  }

  // Step 4.2: the attempt.
  AuthResult result = AUTH_CHANGE_USER;
  if (loaded) {
    IAuthOperations& ops = *m_parts.operations;
    const AuthEventReason reason = event->reason();
    if (reason == REASON_WINDOWS_LOGON) {
      result = ops.doOStoken();
      if (user.allKeysOnOsToken()) {
        trace(
            u"zphlogon Not doing a logon UI because all of the user's keys are available on the "
            u"OS token.\n");
      } else {
        result = ops.authenticateUser(suppressUI, state() != USER_AUTHENTICATED);
      }
    } else if (reason == REASON_OS_TOKEN_TRIGGER) {
      result = ops.doOStoken();
      trace(u"zphlogon Not doing a logon UI because we have done OS token logon as directed.\n");
    } else if (event->type() == GETKEY && user.isTokenAssignedForKey(event->keyId(), TOKEN_OS)) {
      result = ops.doOStoken();
      if (m_deps->osToken->isAuthenticated()) {
        trace(
            u"zphlogon Not doing a logon UI because the required key is loaded on the OS token.\n");
      } else {
        result = ops.authenticateUser(suppressUI, state() != USER_AUTHENTICATED);
      }
    } else {
      result = ops.authenticateUser(suppressUI, state() != USER_AUTHENTICATED);
    }
  } else {
    trace(
        u"zphlogon not doing auth UI because the user is not loaded. Setting auth_result = "
        u"AUTH_CHANGE_USER instead.\n");
  }
  setLogonDone();

  switch (result) {
    case AUTH_SUCCESS:
      m_deps->lastLogon->setLastUserLogon(user.directoryId());
      broadcast();
      setState(USER_AUTHENTICATED);
      m_parts.pingedUsers->clear();
      break;
    case AUTH_INVALID_USER:
      setState(NO_USER);
      forceChangeUser = true;
      trace(
          u"zphlogon setting force_change_user to true, because auth_result == "
          u"AUTH_INVALID_USER.\n");
      break;
    case AUTH_CHANGE_USER:
      setState(NO_USER);
      forceChangeUser = true;
      trace(
          u"zphlogon setting force_change_user to true, because auth_result == "
          u"AUTH_CHANGE_USER.\n");
      keepQueued = true;
      return;
    default:
      trace(u"zphlogon failed/cancelled logon.\n");
      m_parts.pingedUsers->clear();
      break;
  }
  bool userLoaded = false;
  {
    std::lock_guard<std::recursive_mutex> guard(m_controllerLock);
    userLoaded = user.isUserLoaded();
  }
  if (userLoaded)
    m_parts.postAuthSync->start(state() != USER_AUTHENTICATED, user.wasSyncWarningShown());
}

void AuthControl::logonAuthenticatedUser(const AuthEventPtr& event, bool suppressUI) {
  trace(u"zphlogon attempting to logon when already logged-on.\n");
  if (areAllCredentialsAuthenticated()) return;
  IAuthOperations& ops = *m_parts.operations;
  bool dialog = true;
  AuthResult result = AUTH_FAILED;
  if (event->reason() == REASON_OS_TOKEN_TRIGGER) {
    result = ops.doOStoken();
    dialog = false;
  } else if (event->type() == GETKEY &&
             m_parts.user->isTokenAssignedForKey(event->keyId(), TOKEN_OS)) {
    result = ops.doOStoken();
    dialog = !m_deps->osToken->isAuthenticated();
  }
  if (dialog) {
    QL_trace_message(kThread, u"zphlogon authenticateUser for logged-on user, suppressUI is %s.\n",
                     boolText(suppressUI));
    result = ops.authenticateUser(suppressUI, false);
  }
  if (result == AUTH_SUCCESS) {
    // After a de-facto logoff on the way the state is USER_LOADED although the keys are
    // loaded again; left so, the next LOGOFF or KILL would leave them in the vault.
    if (state() == USER_LOADED) setState(USER_AUTHENTICATED);
    broadcast();
  } else {
    trace(u"zphlogon authenticateUser for logged-on user failed.\n");
  }
  m_parts.postAuthSync->start(false, m_parts.user->wasSyncWarningShown());
}

void AuthControl::handleRecover(const AuthEventPtr&, bool& forceChangeUser, int& recoveryCredential,
                                bool& keepQueued) {
  trace(u"zphlogon doing recover_cred.\n");
  // The recovery reloads the user the synchronisation reloads too.
  m_parts.postAuthSync->stop();
  if (state() == NO_USER && m_parts.operations->getUserAndData(false, forceChangeUser, false))
    setState(USER_LOADED);
  if (state() == NO_USER) return;
  try {
    int nextStep = kRecoveryNextStepDone;
    bool changesAllowed = state() != USER_AUTHENTICATED;
    const int result =
        m_parts.operations->startRecoverCredential(recoveryCredential, nextStep, changesAllowed);
    if (result == 0) {
      // On success nextStep is the credential recovered, not necessarily the one asked for.
      addEvent(makeAuthEvent(LOGON, nextStep == 0 ? REASON_CONTINUE_RECOVER_PASSWORD
                                                  : REASON_CONTINUE_RECOVER_SMARTCARD));
      recoveryCredential = 0;
    }
    if (nextStep == kRecoveryNextStepChangeUser) {
      setState(NO_USER);
      forceChangeUser = true;
      trace(u"zphlogon looping back up for re-processing #.\n");
      keepQueued = true;
    } else if (nextStep == kRecoveryNextStepChooseCredential) {
      m_parts.operations->chooseRecoveryCredential(recoveryCredential);
      trace(u"zphlogon looping back up for re-processing #.\n");
      keepQueued = true;
    }
  } catch (const base::ExceptionStack& e) {
    QL_trace_message(kThread, u"Swallowed exception %i %S.\n", static_cast<int>(e.getErrorCode()),
                     e.what());
    showErrorSafely(e.getErrorCode());
    keepQueued = false;
  }
  // An event handled again at once stops the synchronisation again first.
  if (!keepQueued && state() != NO_USER) resumeSync();
}

void AuthControl::setLogonDone() {
  if (m_logonDone) m_logonDone->set();
}

}  // namespace vyr::zph::authprovider
