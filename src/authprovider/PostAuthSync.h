// The background thread that keeps the loaded user in line with the management server after
// a logon or key request: it pushes a not-logged-on user's local changes, or refreshes the
// logged-on user's records and reloads the keys they wrap; it retries a failing server with
// growing waits and, after a success, stops or keeps polling.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "authprovider/AuthDependencies.h"
#include "framework/QL_event.h"
#include "framework/QL_mutex.h"
#include "framework/QL_thread.h"

namespace vyr::zph::authprovider {

class PostAuthSync : public IPostAuthSync {
 public:
  // What an attempt works on: the controller's loaded user, its key reload and the lock that
  // guards the loaded user. None owned; a part left null makes every attempt fail.
  struct Controller {
    IUserDataControl* user = nullptr;
    IAuthOperations* operations = nullptr;
    std::recursive_mutex* lock = nullptr;
  };

  // Waits in milliseconds, the multiplier in tenths. Starts the thread, idle; raises
  // InitialisationFailure (9003) when it cannot.
  PostAuthSync(uint32_t minimumRetryMs, uint32_t maximumRetryMs, uint32_t multiplierTenths,
               uint32_t successIntervalMs, std::shared_ptr<IAuthPolicy> policy,
               Controller controller);
  // Ends the thread unless end() has.
  ~PostAuthSync() override;
  PostAuthSync(const PostAuthSync&) = delete;
  PostAuthSync& operator=(const PostAuthSync&) = delete;

  // Begins a run: the first attempt is due at once, a running wait ends.
  void start(bool resetUser, bool showDialogs) override;
  // Ends the run and waits for an attempt in flight, except on the synchronisation thread
  // itself. Callers must not hold the controller lock: the attempt takes it.
  void stop() override;
  // Stops, then ends the thread and waits for it (not when called on it).
  void end() override;

  // The controller's values: 1 to 64 minutes of retry, back-off 2.0, polled every 2 hours.
  static constexpr uint32_t kMinimumRetryMs = 60000;
  static constexpr uint32_t kMaximumRetryMs = 3840000;
  static constexpr uint32_t kMultiplierTenths = 20;
  static constexpr uint32_t kSuccessIntervalMs = 7200000;

 private:
  enum Mode : int { MODE_STOPPED = 0, MODE_STARTED = 1, MODE_RETRYING = 2, MODE_POLLING = 3 };

  // What one attempt runs with, taken under the lock.
  struct Attempt {
    uint64_t run = 0;
    bool resetUser = false;
    bool showDialogs = false;
  };

  static DWORD WINAPI syncThread(LPVOID self);
  void threadMain();
  // One run, until the mode is stopped.
  void runUntilStopped();
  // Under m_lock.
  void update_timer_preferences();
  uint32_t retryWait() const;
  bool attempt(const Attempt& what);
  bool pushUnsynchronisedUser(bool withDialogs);
  // Mode stopped and the running wait cut short; under m_lock.
  void stopLocked();

  int m_mode = MODE_STOPPED;
  Controller m_controller;
  uint32_t m_lastWait = 0;
  uint32_t m_minimumRetry;
  uint32_t m_maximumRetry;
  uint32_t m_successInterval;
  uint32_t m_multiplier;
  QL_thread m_thread;
  // Unnamed: nothing outside opens them, and a second instance in the session sharing them
  // would take this one's signals.
  QL_event m_startEvent{nullptr, false, false};
  QL_event m_killEvent{nullptr, false, false};
  QL_mutex m_lock{nullptr, false, false};
  QL_event m_timerEvent{nullptr, false, false};
  // Set while no attempt runs (manual reset), for stop to wait on.
  QL_event m_idleEvent{nullptr, false, true};
  bool m_resetUser = false;
  bool m_pollDefeat = false;
  bool m_showDialogs = true;
  // Counts start and stop calls: an attempt whose run has been replaced or stopped neither
  // waits nor writes its outcome over the new run's mode.
  uint64_t m_run = 0;
  bool m_attempting = false;
  std::shared_ptr<IAuthPolicy> m_policy;
};

}  // namespace vyr::zph::authprovider
