// The controller's life, addEvent and the calls that come from other threads: screen lock
// and unlock, the lock timer and card removal. The state machine is in AuthControlEvents.cpp.
#include "authprovider/AuthControl.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "authprovider/AuthSid.h"
#include "base/Exceptions.h"
#include "framework/QL_mutex_lock.h"
#include "framework/QL_trace.h"
#include "platform/synch.h"
#include "platform/threads.h"

namespace vyr::zph::authprovider {

namespace {

constexpr unsigned kErrorOsTokenInit = 9431;
// What the vault answers when it cannot tell; the timer's own duration then decides.
constexpr uint32_t kUnknownLockedAccessMs = 60000000;
constexpr int64_t kMsPerMinute = 60000;

// The timer whose callback runs on this thread, so a cancel from inside it never waits for
// or deletes its own timer.
thread_local base::CallbackTimer* t_callbackTimer = nullptr;

}  // namespace

QL_mutex& AuthControl::screenLockMutex() {
  static QL_mutex mutex(nullptr, false, false);
  return mutex;
}

QL_mutex& AuthControl::abortMutex() {
  static QL_mutex mutex(nullptr, false, false);
  return mutex;
}

QL_mutex& AuthControl::lockTimerMutex() {
  static QL_mutex mutex(nullptr, false, false);
  return mutex;
}

AuthControl::AuthControl(std::shared_ptr<const AuthDependencies> dependencies)
    : m_deps(std::move(dependencies)) {
  QL_trace(u"vyr::zph::authprovider::AuthControl::AuthControl", 0);
  if (!m_deps || !m_deps->makeControllerParts)
    throw base::InvalidParameter("AuthControl needs its collaborators.", ZPH_FILE, __LINE__);
  m_parts = m_deps->makeControllerParts(*this);
  m_osTokenEventName = u"OSToken_" + processUserSidText();
  QL_trace_message(u"vyr::zph::authprovider::AuthControl::AuthControl",
                   u"zphlogon Changing m_state to 0x%.4x.\n", static_cast<int>(NO_USER));
  m_state.store(NO_USER);
  m_lastCredential.store(0);
  m_queue = std::make_unique<EventQueue>();

  const uintptr_t thread = _beginthreadex(nullptr, 0, &AuthControl::authThread, this, 0, nullptr);
  if (thread == 0) {
    QL_trace_message(u"vyr::zph::authprovider::AuthControl::AuthControl",
                     u"AuthControl FAILED to make its thread.\n");
    throw base::InitialisationFailure("AuthControl FAILED to make its thread.", ZPH_FILE, __LINE__);
  }
  m_thread.store(reinterpret_cast<HANDLE>(thread));
  QL_trace_message(u"vyr::zph::authprovider::AuthControl::AuthControl",
                   u"AuthControl %x thread created successfully.\n", static_cast<unsigned>(thread));
}

AuthControl::~AuthControl() {
  QL_trace(u"vyr::zph::authprovider::AuthControl::~AuthControl", 0);
  if (m_thread.handle() != nullptr) {
    try {
      addEvent(makeAuthEvent(KILL, REASON_PLAIN));
    } catch (...) {
      QL_trace_message(u"vyr::zph::authprovider::AuthControl::~AuthControl",
                       u"Failed to send KILL AuthEvent\n");
    }
    WaitForSingleObject(m_thread.handle(), INFINITE);
    m_thread.store(nullptr);
  }
  // The synchronisation thread uses the loaded user, the controls and the key manager.
  try {
    m_parts.postAuthSync->end();
  } catch (const base::ExceptionStack& e) {
    QL_trace_message(u"vyr::zph::authprovider::AuthControl::~AuthControl",
                     u"Ending the synchronisation failed %i %S, ignoring.\n",
                     static_cast<int>(e.getErrorCode()), e.what());
  }
  stopReaderMonitor();
  m_cardCallbacks.closeAndWait();
  cancelLockTimer();
  m_parts.smartcard.reset();
  m_parts.password.reset();
  m_queue.reset();
}

unsigned AuthControl::authThread(void* self) {
  static_cast<AuthControl*>(self)->mainThread();
  return 0;
}

void AuthControl::setState(AuthState state) {
  const AuthState before = m_state.exchange(state);
  QL_trace_message(u"vyr::zph::authprovider::AuthControl::setState",
                   u"zphlogon Changing m_state from 0x%.4x to 0x%.4x.\n", static_cast<int>(before),
                   static_cast<int>(state));
}

void AuthControl::addEvent(const AuthEventPtr& event) {
  QL_trace(u"vyr::zph::authprovider::AuthControl::addEvent", 0);
  if (!event) return;
  switch (event->type()) {
    case LOGOFF:
    case KILL: {
      cancelLockTimer();
      QL_mutex_lock guard(&abortMutex());
      try {
        m_parts.dialogs->abort();
      } catch (const base::ExceptionStack& e) {
        // The event must still reach the queue: a lost KILL would never end the thread.
        QL_trace_message(u"vyr::zph::authprovider::AuthControl::addEvent",
                         u"Aborting the dialogs failed %i %S, ignoring.\n",
                         static_cast<int>(e.getErrorCode()), e.what());
      }
      break;
    }
    case LOGON:
      if (event->reason() == REASON_WINDOWS_LOGON) {
        bool enabled = false;
        if (!m_deps->policy->getBool(u"enable_windows_logon", &enabled) || !enabled) return;
      }
      break;
    case SCREEN_LOCK:
      handleScreenLock();
      return;
    case SCREEN_UNLOCK:
      handleScreenUnlock();
      return;
    default:
      break;
  }
  const std::u16string text = event->toString();
  if (m_queue->addEvent(event)) {
    QL_trace_message(u"vyr::zph::authprovider::AuthControl::addEvent",
                     u"zphlogon adding event %s to the queue.\n", text.c_str());
    m_queueSignal.set();
  } else {
    QL_trace_message(u"vyr::zph::authprovider::AuthControl::addEvent",
                     u"zphlogon Refusing to add event %s to the queue.\n", text.c_str());
  }
}

void AuthControl::handleScreenLock() {
  QL_trace(u"vyr::zph::authprovider::AuthControl::handleScreenLock", 0);
  QL_mutex_lock guard(&screenLockMutex());
  m_deps->vault->set_locked_state(1);
  m_deps->vault->remove_sso_data(nullptr);
  const std::unique_ptr<IAuthPolicy> policy = m_deps->policy->reader();
  bool lockEnabled = false;
  if (!policy->getBool(u"enable_windows_screen_lock", &lockEnabled) || !lockEnabled) return;
  int minutes = 0;
  if (!policy->getInt(u"windows_screen_lock_minutes", &minutes)) minutes = 0;
  // A negative time is no time: log off at once, as for 0.
  if (minutes <= 0) {
    addEvent(makeAuthEvent(LOGOFF, REASON_PLAIN));
    return;
  }
  startLockTimer(minutes);
}

void AuthControl::handleScreenUnlock() {
  QL_trace(u"vyr::zph::authprovider::AuthControl::handleScreenUnlock", 0);
  QL_mutex_lock guard(&screenLockMutex());
  m_deps->vault->set_locked_state(0);
  cancelLockTimer();
  addEvent(makeAuthEvent(LOGON, REASON_WINDOWS_LOGON));
}

void AuthControl::startLockTimer(int minutes) {
  QL_trace(u"vyr::zph::authprovider::AuthControl::startLockTimer", 0);
  // 64-bit product, capped to what the timer takes: 35792 minutes and more wait the most.
  const int64_t duration = std::min<int64_t>(static_cast<int64_t>(minutes) * kMsPerMinute,
                                             std::numeric_limits<int>::max());
  std::unique_ptr<base::CallbackTimer> spent;
  {
    QL_mutex_lock guard(&lockTimerMutex());
    if (m_lockTimer && !m_lockTimerSpent) return;  // one lock timer at a time
    spent = std::move(m_lockTimer);
    m_lockTimer = std::make_unique<base::CallbackTimer>(this, static_cast<int>(duration), nullptr);
    m_lockTimerSpent = false;
  }
  if (spent) spent->stopAndWait();
}

void AuthControl::cancelLockTimer() {
  QL_trace(u"vyr::zph::authprovider::AuthControl::cancelLockTimer", 0);
  std::unique_ptr<base::CallbackTimer> timer;
  {
    QL_mutex_lock guard(&lockTimerMutex());
    if (t_callbackTimer != nullptr) {
      // Inside a timer callback: stop that timer only; another thread collects it.
      if (m_lockTimer.get() == t_callbackTimer) {
        m_lockTimer->stop();
        m_lockTimerSpent = true;
      }
      return;
    }
    timer = std::move(m_lockTimer);
    m_lockTimerSpent = false;
  }
  // Outside the lock: a callback still running may need it to finish.
  if (timer) timer->stopAndWait();
}

bool AuthControl::hasLockTimer() {
  QL_mutex_lock guard(&lockTimerMutex());
  return m_lockTimer != nullptr && !m_lockTimerSpent;
}

void AuthControl::callback(void*, base::CallbackTimer* timer) {
  QL_trace(u"vyr::zph::authprovider::AuthControl::callback", 0);
  {
    QL_mutex_lock guard(&lockTimerMutex());
    if (m_lockTimer.get() == timer) m_lockTimerSpent = true;
  }
  t_callbackTimer = timer;
  try {
    addEvent(makeAuthEvent(LOGOFF, REASON_PLAIN));
  } catch (const base::ExceptionStack& e) {
    QL_trace_message(u"vyr::zph::authprovider::AuthControl::callback",
                     u"Lock timeout logoff failed %i %S.\n", static_cast<int>(e.getErrorCode()),
                     e.what());
  } catch (...) {
    QL_trace_message(u"vyr::zph::authprovider::AuthControl::callback",
                     u"Unrecognised exception swallowed.\n");
  }
  cancelLockTimer();
  t_callbackTimer = nullptr;
}

uint32_t AuthControl::timeRemaining(void*, base::CallbackTimer*) {
  QL_trace(u"vyr::zph::authprovider::AuthControl::timeRemaining", 0);
  try {
    std::u16string account;
    {
      std::lock_guard<std::recursive_mutex> guard(m_controllerLock);
      account = m_parts.user->logonName();
    }
    const std::u16string sid = accountSidText(account);
    if (sid.empty()) return kUnknownLockedAccessMs;
    unsigned value = kUnknownLockedAccessMs;
    m_deps->vault->check_user_bkeys_locked_access(sid.c_str(), &value);
    return value;
  } catch (const base::ExceptionStack& e) {
    QL_trace_message(u"vyr::zph::authprovider::AuthControl::timeRemaining",
                     u"Swallowed exception %i %S.\n", static_cast<int>(e.getErrorCode()), e.what());
  } catch (...) {
    QL_trace_message(u"vyr::zph::authprovider::AuthControl::timeRemaining",
                     u"Unrecognised exception swallowed.\n");
  }
  return kUnknownLockedAccessMs;
}

void AuthControl::smartcard_inserted() {}

void AuthControl::smartcard_removed() {
  QL_trace(u"vyr::zph::authprovider::AuthControl::smartcard_removed", 0);
  InFlightCall call(m_cardCallbacks);
  if (!call.entered()) return;
  try {
    const bool lockOnRemoval = policyBool(*m_deps->policy->reader(), u"enable_lock", true);
    m_deps->vault->remove_sso_data(nullptr);
    bool unloaded = false;
    if (lockOnRemoval) {
      std::lock_guard<std::recursive_mutex> guard(m_controllerLock);
      if (m_parts.smartcard->isAuthenticated()) {
        m_parts.operations->unloadCredentialKeys(TOKEN_SMARTCARD);
        unloaded = true;
      }
    }
    if (unloaded) {
      addEvent(makeAuthEvent(LOGOFF, REASON_PLAIN));
      broadcast();
    }
  } catch (const base::ExceptionStack& e) {
    QL_trace_message(u"vyr::zph::authprovider::AuthControl::smartcard_removed",
                     u"Error %S unloading keys %i %S.\n", e.getName().c_str(),
                     static_cast<int>(e.getErrorCode()), e.what());
    try {
      {
        std::lock_guard<std::recursive_mutex> guard(m_controllerLock);
        m_parts.operations->unloadAuthenticationKeys();
      }
      broadcast();
    } catch (const base::ExceptionStack& inner) {
      QL_trace_message(u"vyr::zph::authprovider::AuthControl::smartcard_removed",
                       u"Swallowed exception %i %S.\n", static_cast<int>(inner.getErrorCode()),
                       inner.what());
    }
  }
  stopReaderMonitor();
}

void AuthControl::stopReaderMonitor() {
  std::unique_ptr<IReaderMonitor> monitor;
  {
    std::lock_guard<std::recursive_mutex> guard(m_controllerLock);
    monitor = std::move(m_readerMonitor);
  }
  if (!monitor) return;
  try {
    monitor->stopMonitor(this);
  } catch (const base::ExceptionStack& e) {
    QL_trace_message(u"vyr::zph::authprovider::AuthControl::stopReaderMonitor",
                     u"Swallowed exception %i %S.\n", static_cast<int>(e.getErrorCode()), e.what());
  }
}

void AuthControl::setReaderMonitor(std::unique_ptr<IReaderMonitor> monitor) {
  std::unique_ptr<IReaderMonitor> previous;
  {
    std::lock_guard<std::recursive_mutex> guard(m_controllerLock);
    previous = std::move(m_readerMonitor);
    m_readerMonitor = std::move(monitor);
  }
  if (previous) previous->stopMonitor(this);
}

void AuthControl::setReaderName(const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> guard(m_controllerLock);
  m_readerName = name;
}

std::u16string AuthControl::readerName() {
  std::lock_guard<std::recursive_mutex> guard(m_controllerLock);
  return m_readerName;
}

void AuthControl::showauthError() {
  QL_trace(u"vyr::zph::authprovider::AuthControl::showauthError", 0);
  showErrorSafely(kErrorOsTokenInit);
}

void AuthControl::showErrorSafely(unsigned code) {
  try {
    m_parts.dialogs->showError(code);
  } catch (const base::ExceptionStack& e) {
    QL_trace_message(u"vyr::zph::authprovider::AuthControl::showErrorSafely",
                     u"Showing error %u failed %i %S.\n", code, static_cast<int>(e.getErrorCode()),
                     e.what());
  }
}

void AuthControl::broadcast() { m_deps->broadcast->notifyChange(); }

bool AuthControl::policyBool(IAuthPolicy& policy, const WCHAR* key, bool fallback) {
  bool value = fallback;
  if (!policy.getBool(key, &value)) return fallback;
  return value;
}

bool AuthControl::areAllCredentialsAuthenticated() {
  QL_trace(u"vyr::zph::authprovider::AuthControl::areAllCredentialsAuthenticated", 0);
  int loadedKeys = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(m_controllerLock);
    const std::u16string account = m_parts.user->logonName();
    loadedKeys =
        m_parts.keyManager->getUserLoadedKeyCount(account.empty() ? nullptr : account.c_str());
  }
  if (loadedKeys <= 0) {
    QL_trace_message(
        u"vyr::zph::authprovider::AuthControl::areAllCredentialsAuthenticated",
        u"Detected defacto logoff: keys have been unloaded. Switching to USER_LOADED state.\n");
    // Stopped first (outside the controller lock, which an attempt takes), so that no attempt
    // in flight reloads the keys after the unload.
    m_parts.postAuthSync->stop();
    m_parts.operations->unloadAuthenticationKeys();
    if (state() != NO_USER) setState(USER_LOADED);
    {
      std::lock_guard<std::recursive_mutex> guard(m_controllerLock);
      m_parts.password->keysUnloaded();
      m_parts.smartcard->keysUnloaded();
    }
    m_deps->osToken->keysUnloaded();
    broadcast();
    return false;
  }
  if (state() == NO_USER) return false;
  std::lock_guard<std::recursive_mutex> guard(m_controllerLock);
  if (!m_parts.user->isUserLoaded()) return false;
  if (m_parts.user->hasToken(TOKEN_SMARTCARD) && !m_parts.smartcard->isAuthenticatedWithCard())
    return false;
  if (m_parts.user->hasToken(TOKEN_PASSWORD) && !m_parts.password->isAuthenticated()) return false;
  if (m_parts.user->hasToken(TOKEN_OS) && !m_deps->osToken->isAuthenticated()) return false;
  return true;
}

}  // namespace vyr::zph::authprovider
