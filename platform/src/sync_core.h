// The kernel-object core shared by mutexes, events, waitable timers and threads.
// Each object's state lives in a lock domain: the process's own domain for unnamed objects
// and threads, or a named-object table mapped from the root for named ones. A domain has a
// generation word: wakers bump it after a change and waiters sleep on it (futex), so one
// wait can mix objects of both kinds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/handles.h"

namespace zph::platform::sync {

// A thread anywhere on the machine; pid 0 means nobody. The start time tells a reused pid
// from the process that held it.
struct OwnerId {
  int32_t pid;
  int32_t tid;
  uint64_t start;
};

enum Kind : uint32_t { kFree = 0, kMutex = 1, kEvent = 2, kTimer = 3, kThread = 4 };

// Plain data, so that it can live in shared memory.
struct ObjectState {
  uint32_t kind;
  uint32_t manual_reset;
  uint32_t signalled;   // events, timers, threads
  uint32_t abandoned;   // mutexes: the last owner ended without releasing
  OwnerId owner;        // mutexes
  uint32_t recursion;   // mutexes
  uint32_t armed;       // timers
  int64_t due_ms;       // timers: on the clock's monotonic scale
  int32_t period_ms;    // timers
  int32_t has_setting;  // timers: raw_due/period below are valid
  int64_t raw_due;      // timers: what SetWaitableTimer was given
  uint32_t exit_code;   // threads
};

class Domain {
 public:
  explicit Domain(bool shared) : m_shared(shared) {}
  virtual ~Domain();
  virtual void lock() = 0;
  virtual void unlock() = 0;
  virtual std::atomic<uint32_t>& generation() = 0;
  // Abandons every mutex of this domain that `thread` owns; true when one was.
  virtual bool abandon_owned_by(const OwnerId& thread) = 0;
  bool shared() const { return m_shared; }
  // After a change made under the lock (and the lock released): wakes the waiters.
  void wake();

 private:
  bool m_shared;
};

Domain& local_domain();

class Waitable : public KernelObject {
 public:
  virtual Domain& domain() = 0;
  virtual ObjectState& state() = 0;
};

// The calling thread, marked so that its mutexes are abandoned when it ends.
OwnerId current_owner();
int32_t current_pid();
int32_t current_tid();
uint64_t process_start_time(int32_t pid);
// This process's start time (cached per pid).
uint64_t own_start_time();
bool process_alive(int32_t pid, uint64_t start);

// Local mutex states are listed so that a thread's end can abandon them.
void register_local_mutex(ObjectState* state);
void unregister_local_mutex(ObjectState* state);
// Abandons what the calling thread owns (idempotent); threads run it before they signal.
void abandon_current_thread();

// Timers: brings the signalled state up to `now` (caller holds the domain lock).
void refresh_timer(ObjectState& state, int64_t now);

// The one wait: lowest signalled index, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT or WAIT_FAILED.
DWORD wait_for(const std::vector<std::shared_ptr<Waitable>>& objects, bool all, DWORD ms);

// Named-object tables register themselves so that thread ends and clock moves reach them.
void register_shared_domain(Domain* domain);
std::vector<Domain*> shared_domains();

// A mutex is taken by `me` (caller holds the lock); abandonment found on the way is reported.
bool mutex_available(ObjectState& state, const OwnerId& me);
// Marks the mutex abandoned when `thread` owns it; true when it did.
bool abandon_if_owned(ObjectState& state, const OwnerId& thread);

}  // namespace zph::platform::sync
