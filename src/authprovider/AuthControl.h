// The authentication state machine of one user instance: takes events from every thread of
// the instance, handles screen lock and unlock at once, queues the rest for its own thread
// and unloads the user's keys at logoff, kill, card removal and after the lock timeout.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "auth/IReaderNotifyTarget.h"
#include "authprovider/AuthDependencies.h"
#include "authprovider/AuthEvent.h"
#include "authprovider/AuthState.h"
#include "authprovider/EventQueue.h"
#include "authprovider/InFlightCalls.h"
#include "base/CallbackClient.h"
#include "base/CallbackTimer.h"
#include "framework/QL_event.h"
#include "framework/QL_mutex.h"
#include "framework/QL_thread.h"

namespace vyr::zph::authprovider {

class AuthControl : public auth::IReaderNotifyTarget, public base::CallbackClient {
 public:
  // Starts the controller thread; raises InitialisationFailure (9003) when it cannot.
  explicit AuthControl(std::shared_ptr<const AuthDependencies> dependencies);
  // Queues a KILL and waits for the controller thread, then ends the synchronisation, the
  // card monitor and the lock timer before the members they use go.
  ~AuthControl() override;
  AuthControl(const AuthControl&) = delete;
  AuthControl& operator=(const AuthControl&) = delete;

  void smartcard_inserted() override;
  void smartcard_removed() override;
  void callback(void* context, base::CallbackTimer* timer) override;
  uint32_t timeRemaining(void* context, base::CallbackTimer* timer) override;

  // Any thread.
  void addEvent(const AuthEventPtr& event);
  bool areAllCredentialsAuthenticated();
  void showauthError();
  void cancelLockTimer();

  AuthState state() const { return m_state.load(); }
  // Traced; the operations of the finding and authenticating code call it too.
  void setState(AuthState state);
  // "OSToken_" and the process user's SID text.
  const std::u16string& osTokenEventName() const { return m_osTokenEventName; }
  // Held by every thread other than the controller thread for each use of the loaded user,
  // the credential controls and the key manager, and by the controller thread around the
  // same uses; never across a dialog, a server request or a wait for another thread.
  std::recursive_mutex& controllerLock() { return m_controllerLock; }
  // The card monitor of the reader that holds the authenticated card (null for none).
  void setReaderMonitor(std::unique_ptr<IReaderMonitor> monitor);
  void setReaderName(const std::u16string& name);
  std::u16string readerName();
  void setLastCredential(int credential) { m_lastCredential.store(credential); }
  int lastCredential() const { return m_lastCredential.load(); }
  bool hasLockTimer();
  // Set before the first key load request of any kind and cleared by a successful unload of
  // all keys: a step that fails between the load and USER_AUTHENTICATED leaves keys in the
  // vault, so LOGOFF, KILL and shutdown unload while it is set, whatever the state.
  void keyLoadRequested() { m_keysMayBeLoaded.store(true); }
  void allKeysUnloaded() { m_keysMayBeLoaded.store(false); }
  bool mayHoldKeys() const { return m_keysMayBeLoaded.load(); }
  // The event the controller thread is handling; null between events. Controller thread.
  AuthEventPtr currentEvent() const { return m_currentEvent; }

  // Process-wide locks: abort of dialogs at LOGOFF and KILL, screen lock and unlock
  // handling, the lock timer field.
  static QL_mutex& screenLockMutex();
  static QL_mutex& abortMutex();
  static QL_mutex& lockTimerMutex();

 private:
  static unsigned authThread(void* self);
  void mainThread();
  // False when the controller thread must end (KILL handled).
  bool handleEvent(const AuthEventPtr& event, bool& forceChangeUser, int& recoveryCredential,
                   bool& keepQueued);
  void handleKill(AuthState before);
  void handleLogoff(AuthState before);
  void handleSyncUser(AuthState before);
  void handleLogonOrGetkey(const AuthEventPtr& event, bool& forceChangeUser, bool& keepQueued);
  void logonLoadedUser(const AuthEventPtr& event, bool suppressUI, bool& forceChangeUser,
                       bool& keepQueued);
  void logonAuthenticatedUser(const AuthEventPtr& event, bool suppressUI);
  void handleRecover(const AuthEventPtr& event, bool& forceChangeUser, int& recoveryCredential,
                     bool& keepQueued);
  // Unloads the keys, removes the single-sign-on data, USER_LOADED when authenticated,
  // broadcast, then stops the synchronisation.
  void unloadForLogoff();
  // After the LOGOFF left the queue.
  void completeLogoffAbort(const AuthEventPtr& event);
  // Starts the synchronisation again after a reload of the loaded user, unless it is gone.
  void resumeSync();
  void handleScreenLock();
  void handleScreenUnlock();
  void startLockTimer(int minutes);
  void showErrorSafely(unsigned code);
  void broadcast();
  static bool policyBool(IAuthPolicy& policy, const WCHAR* key, bool fallback);
  void setLogonDone();
  void stopReaderMonitor();

  std::shared_ptr<const AuthDependencies> m_deps;
  QL_thread m_thread;
  std::atomic<AuthState> m_state{NO_USER};
  QL_event m_queueSignal{nullptr, false, false};
  std::unique_ptr<EventQueue> m_queue;
  AuthEventPtr m_currentEvent;
  ControllerParts m_parts;
  std::u16string m_osTokenEventName;
  std::recursive_mutex m_controllerLock;
  std::u16string m_readerName;
  std::unique_ptr<IReaderMonitor> m_readerMonitor;
  std::atomic<int> m_lastCredential{0};
  std::atomic<bool> m_keysMayBeLoaded{false};
  // Guarded by lockTimerMutex. A timer whose callback has begun stays here until a thread
  // other than its own collects it, so the timer thread never deletes itself under a
  // callback that is still running.
  std::unique_ptr<base::CallbackTimer> m_lockTimer;
  bool m_lockTimerSpent = false;
  std::unique_ptr<QL_event> m_logonDone;
  InFlightCalls m_cardCallbacks;
};

}  // namespace vyr::zph::authprovider
