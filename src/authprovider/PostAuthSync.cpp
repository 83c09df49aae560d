#include "authprovider/PostAuthSync.h"

#include <algorithm>
#include <exception>
#include <string>

#include "base/Exceptions.h"
#include "framework/QL_mutex_lock.h"
#include "framework/QL_trace.h"
#include "platform/synch.h"
#include "platform/threads.h"

namespace vyr::zph::authprovider {

namespace {

constexpr const WCHAR* kThread = u"vyr::zph::authprovider::PostAuthSync::syncThread";
constexpr const WCHAR* kPreferences =
    u"vyr::zph::authprovider::PostAuthSync::update_timer_preferences";
constexpr uint64_t kMsPerMinute = 60000;
// Longer waits cannot be asked for: INFINITE would never end, and the traces print them
// as signed numbers.
constexpr uint64_t kLongestWaitMs = 0x7FFFFFFF;
// A failing server is never retried without a pause, whatever the policy says.
constexpr uint64_t kShortestRetryMs = 1000;
// The user is loaded again by its stored hint with a forced synchronisation.
constexpr int kLoadForcedSync = 4;

// The synchronisation whose thread this is; stop and end never wait for themselves.
thread_local const PostAuthSync* t_syncThreadOf = nullptr;

uint32_t boundedWait(uint64_t ms) { return static_cast<uint32_t>(std::min(ms, kLongestWaitMs)); }

uint32_t minutesToMs(int minutes) {
  if (minutes <= 0) return 0;
  return boundedWait(static_cast<uint64_t>(minutes) * kMsPerMinute);
}

}  // namespace

PostAuthSync::PostAuthSync(uint32_t minimumRetryMs, uint32_t maximumRetryMs,
                           uint32_t multiplierTenths, uint32_t successIntervalMs,
                           std::shared_ptr<IAuthPolicy> policy, Controller controller)
    : m_controller(controller),
      m_minimumRetry(boundedWait(minimumRetryMs)),
      m_maximumRetry(boundedWait(maximumRetryMs)),
      m_successInterval(boundedWait(successIntervalMs)),
      m_multiplier(multiplierTenths),
      m_policy(std::move(policy)) {
  QL_trace(u"vyr::zph::authprovider::PostAuthSync::PostAuthSync", 0);
  if (m_startEvent.handle() == nullptr || m_killEvent.handle() == nullptr ||
      m_lock.handle() == nullptr || m_timerEvent.handle() == nullptr ||
      m_idleEvent.handle() == nullptr)
    throw base::InitialisationFailure("PostAuthSync could not make its events.", ZPH_FILE,
                                      __LINE__);
  m_idleEvent.set();
  const HANDLE thread = CreateThread(nullptr, 0, &PostAuthSync::syncThread, this, 0, nullptr);
  if (thread == nullptr) {
    QL_trace_message(u"vyr::zph::authprovider::PostAuthSync::PostAuthSync",
                     u"PostAuthSync FAILED to make its thread.\n");
    throw base::InitialisationFailure("PostAuthSync FAILED to make its thread.", ZPH_FILE,
                                      __LINE__);
  }
  m_thread.store(thread);
}

PostAuthSync::~PostAuthSync() {
  QL_trace(u"vyr::zph::authprovider::PostAuthSync::~PostAuthSync", 0);
  end();
}

void PostAuthSync::start(bool resetUser, bool showDialogs) {
  QL_trace(u"vyr::zph::authprovider::PostAuthSync::start", 0);
  {
    QL_mutex_lock guard(&m_lock);
    m_resetUser = resetUser;
    m_showDialogs = showDialogs;
    m_mode = MODE_STARTED;
    ++m_run;
    update_timer_preferences();
    m_timerEvent.set();
  }
  m_startEvent.set();
}

void PostAuthSync::stop() {
  QL_trace(u"vyr::zph::authprovider::PostAuthSync::stop", 0);
  bool waitForAttempt = false;
  {
    QL_mutex_lock guard(&m_lock);
    stopLocked();
    waitForAttempt = m_attempting && t_syncThreadOf != this;
  }
  // A refresh or key reload still under way would otherwise finish after the caller has
  // replaced the user or unloaded the keys.
  if (waitForAttempt) WaitForSingleObject(m_idleEvent.handle(), INFINITE);
}

void PostAuthSync::end() {
  QL_trace(u"vyr::zph::authprovider::PostAuthSync::end", 0);
  {
    QL_mutex_lock guard(&m_lock);
    stopLocked();
  }
  m_killEvent.set();
  if (t_syncThreadOf == this) {
    QL_trace_message(u"vyr::zph::authprovider::PostAuthSync::end",
                     u"Called on the synchronisation thread; not waiting for it.\n");
    return;
  }
  // An ended thread's handle stays signalled, so a second end returns at once.
  if (m_thread.handle() != nullptr) WaitForSingleObject(m_thread.handle(), INFINITE);
}

void PostAuthSync::stopLocked() {
  m_mode = MODE_STOPPED;
  ++m_run;
  m_timerEvent.set();
}

void PostAuthSync::update_timer_preferences() {
  QL_trace(kPreferences, 0);
  if (m_policy) {
    try {
      const std::unique_ptr<IAuthPolicy> policy = m_policy->reader();
      int value = 0;
      if (policy->getInt(u"minimum_server_retry_mins", &value)) m_minimumRetry = minutesToMs(value);
      if (policy->getInt(u"maximum_server_retry_mins", &value)) m_maximumRetry = minutesToMs(value);
      if (policy->getInt(u"sync_intervals", &value)) m_successInterval = minutesToMs(value);
      if (policy->getInt(u"backoff_timer_multiplier", &value))
        m_multiplier = value < 0 ? 0u : static_cast<uint32_t>(value);
      bool defeat = false;
      if (policy->getBool(u"turn_off_server_poll", &defeat)) m_pollDefeat = defeat;
    } catch (const base::ExceptionStack& e) {
      QL_trace_message(kPreferences, u"Reading the policy failed %i %S, keeping the values.\n",
                       static_cast<int>(e.getErrorCode()), e.what());
    }
  }
  QL_trace_message(
      kPreferences,
      u"Server retry %i-%imins, Success period %imins, Multiplier %i/10, Poll Defeat %s\n",
      static_cast<int>(m_minimumRetry), static_cast<int>(m_maximumRetry),
      static_cast<int>(m_successInterval), static_cast<int>(m_multiplier),
      m_pollDefeat ? u"TRUE" : u"false");
  if (m_successInterval == 0) m_pollDefeat = true;
}

uint32_t PostAuthSync::retryWait() const {
  uint64_t wait = m_minimumRetry;
  if (m_mode == MODE_RETRYING) {
    // A multiplier below 1.0 does not shrink the wait under the minimum retry.
    wait =
        std::max<uint64_t>(static_cast<uint64_t>(m_multiplier) * m_lastWait / 10, m_minimumRetry);
    wait = std::min<uint64_t>(wait, m_maximumRetry);
    // No polling (interval 0) is no bound on the retries.
    if (m_successInterval != 0) wait = std::min<uint64_t>(wait, m_successInterval);
  }
  return boundedWait(std::max(wait, kShortestRetryMs));
}

DWORD PostAuthSync::syncThread(LPVOID self) {
  static_cast<PostAuthSync*>(self)->threadMain();
  return 0;
}

void PostAuthSync::threadMain() {
  t_syncThreadOf = this;
  const HANDLE events[2] = {m_startEvent.handle(), m_killEvent.handle()};
  for (;;) {
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0 + 1) break;
    if (woke != WAIT_OBJECT_0) {
      QL_trace_message(kThread, u"Waiting for a start failed (%u), ending.\n",
                       static_cast<unsigned>(woke));
      break;
    }
    runUntilStopped();
  }
  t_syncThreadOf = nullptr;
}

void PostAuthSync::runUntilStopped() {
  for (;;) {
    Attempt what;
    uint32_t successWait = 0;
    uint32_t retry = 0;
    {
      QL_mutex_lock guard(&m_lock);
      if (m_mode == MODE_STOPPED) {
        QL_trace_message(kThread, u"Entering \"stopped\" mode.\n");
        return;
      }
      update_timer_preferences();
      successWait = m_successInterval;
      retry = retryWait();
      what.run = m_run;
      what.resetUser = m_resetUser;
      what.showDialogs = m_showDialogs;
      m_attempting = true;
      m_idleEvent.reset();
    }
    const DWORD began = GetTickCount();
    const bool ok = attempt(what);
    const uint32_t wait = ok ? successWait : retry;
    uint32_t remaining = 0;
    {
      QL_mutex_lock guard(&m_lock);
      m_attempting = false;
      m_idleEvent.set();
      // A start or stop during the attempt: the new run (or none) goes on without this
      // attempt's wait and outcome.
      if (what.run != m_run) continue;
      m_showDialogs = false;
      const DWORD elapsed = GetTickCount() - began;
      if (elapsed < wait) {
        remaining = wait - elapsed;
        QL_trace_message(kThread, u"Waiting for %ims out of %ims required.\n",
                         static_cast<int>(remaining), static_cast<int>(wait));
        m_timerEvent.reset();
      }
    }
    if (remaining != 0) m_timerEvent.wait(remaining);
    {
      QL_mutex_lock guard(&m_lock);
      if (what.run != m_run || m_mode == MODE_STOPPED) continue;
      if (!ok) {
        m_mode = MODE_RETRYING;
        m_lastWait = wait;
      } else if (what.resetUser || m_pollDefeat) {
        m_mode = MODE_STOPPED;
      } else {
        m_lastWait = wait;
        m_mode = MODE_POLLING;
      }
    }
  }
}

bool PostAuthSync::attempt(const Attempt& what) {
  bool ok = false;
  if (m_controller.user != nullptr && m_controller.operations != nullptr &&
      m_controller.lock != nullptr) {
    try {
      if (what.resetUser)
        ok = pushUnsynchronisedUser(what.showDialogs);
      else if (what.showDialogs)
        ok = pushUnsynchronisedUser(false);
      else
        ok = m_controller.operations->reloadAuthenticationKeys(false, true) == 0;
    } catch (const base::ExceptionStack& e) {
      QL_trace_message(kThread, u"Synchronisation attempt failed %i %S.\n",
                       static_cast<int>(e.getErrorCode()), e.what());
    } catch (const std::exception& e) {
      QL_trace_message(kThread, u"Synchronisation attempt failed: %S.\n", e.what());
    }
  }
  QL_trace_message(kThread, u"Server ping %s.\n", ok ? u"succeeded" : u"failed");
  return ok;
}

bool PostAuthSync::pushUnsynchronisedUser(bool withDialogs) {
  std::u16string hint;
  std::u16string hintType;
  {
    std::lock_guard<std::recursive_mutex> guard(*m_controller.lock);
    IUserDataControl& user = *m_controller.user;
    if (!user.isUserLoaded() || !user.isUnsynchronised()) return true;
    hint = user.hintText();
    hintType = user.hintTypeName();
  }
  if (hint.empty()) {
    QL_trace_message(kThread, u"No username supplied with hint type %s. Fail.\n", hintType.c_str());
    return false;
  }
  // The server request runs without the controller lock; the user-data control takes that
  // lock itself, inside its load mutex, only to put the new hint and user in place.
  return m_controller.user->reloadUserData(kLoadForcedSync, withDialogs) == 0;
}

}  // namespace vyr::zph::authprovider
