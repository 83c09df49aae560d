/*
 * Implements blocking waits on mutexes, events, timers and threads over futex words, within one
 * process and across processes. A wait locks each domain involved, tests its objects and takes
 * what is ready; otherwise it unlocks and sleeps on one generation word, then tests again. Wakers
 * change state under the domain lock, release it, then call wake(), which bumps that word.
 * Ownership is a pid, tid and start time, so a mutex can be recovered from a thread that ends or a
 * process that dies. Sleeping waits also register under a clock epoch, which lets a fake clock
 * know who has seen its current time.
 */
#include "sync_core.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "platform/clock.h"
#include "platform/fake_clock.h"
#include "platform/synch.h"

namespace zph::platform::sync {

namespace {

// Named objects of dead processes are only noticed by looking: waits that involve a named
// table re-check this often even when nobody wakes them.
constexpr int64_t kSharedRecheckMs = 100;

// The kernel sleeps only if the word still equals `seen`, so a wake that lands just before the
// call is not lost. The result is ignored because timeout, signal and mismatch all lead wait_for
// to look again.
void futex_wait(std::atomic<uint32_t>& word, uint32_t seen, bool shared, const timespec* rel) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE,
          seen, rel, nullptr, 0);
}

// Wakes every sleeper, since waiters for different objects share one word and the waker can't tell
// whose condition it met. `shared` must match the waiter's flag: private futexes are not seen by
// other processes.
void futex_wake(std::atomic<uint32_t>& word, bool shared) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE,
          INT_MAX, nullptr, nullptr, 0);
}

// Waits that mix local and named objects sleep on a named table's word; while there are
// any, local wakers bump the tables too.
std::atomic<int> g_mixed_waiters{0};

struct SharedDomains {
  std::mutex lock;
  std::vector<Domain*> domains;
};

SharedDomains& shared_list() {
  static SharedDomains* instance = new SharedDomains();  // outlives static destructors
  return *instance;
}

class LocalDomain final : public Domain {
 public:
  LocalDomain() : Domain(false) {}
  void lock() override { m_lock.lock(); }
  void unlock() override { m_lock.unlock(); }
  std::atomic<uint32_t>& generation() override { return m_generation; }
  // Takes the lock itself, so callers must not hold it: std::mutex is not recursive. The caller
  // also does the waking, after this returns true.
  bool abandon_owned_by(const OwnerId& thread) override {
    std::lock_guard<std::mutex> guard(m_lock);
    bool changed = false;
    for (ObjectState* state : m_mutexes) changed |= abandon_if_owned(*state, thread);
    return changed;
  }
  void add(ObjectState* state) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_mutexes.insert(state);
  }
  void remove(ObjectState* state) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_mutexes.erase(state);
  }

 private:
  std::mutex m_lock;
  std::atomic<uint32_t> m_generation{0};
  // Not owned: a state must be removed before its memory goes, or the next thread end would read a
  // dangling pointer.
  std::set<ObjectState*> m_mutexes;
};

LocalDomain& the_local_domain() {
  static LocalDomain* instance = new LocalDomain();  // used by thread_local destructors
  return *instance;
}

// Waiters blocked with a deadline, by the clock epoch they saw (tests advance a fake clock
// once every expected waiter has seen the current time).
struct BlockedWaiters {
  std::mutex lock;
  std::condition_variable changed;
  std::multiset<uint64_t> epochs;          // waits with a deadline
  std::multiset<uint64_t> untimed_epochs;  // waits without one
  uint64_t epoch = 0;
};

BlockedWaiters& blocked() {
  static BlockedWaiters* instance = new BlockedWaiters();
  return *instance;
}

uint64_t current_epoch() {
  BlockedWaiters& b = blocked();
  std::lock_guard<std::mutex> guard(b.lock);
  return b.epoch;
}

// Counts a waiter as blocked for one sleep. Each round of wait_for makes a new one, so a woken
// waiter moves to the newer epoch.
class BlockedScope {
 public:
  BlockedScope(bool timed, uint64_t epoch) : m_timed(timed), m_epoch(epoch) {
    BlockedWaiters& b = blocked();
    std::lock_guard<std::mutex> guard(b.lock);
    set(b).insert(m_epoch);
    // Only an arrival can raise the counts that the FakeClock waits test, so the destructor needs
    // no notify.
    b.changed.notify_all();
  }
  // Erases through an iterator to drop a single entry; erasing by value would also remove other
  // waiters of the same epoch.
  ~BlockedScope() {
    BlockedWaiters& b = blocked();
    std::lock_guard<std::mutex> guard(b.lock);
    set(b).erase(set(b).find(m_epoch));
  }

 private:
  std::multiset<uint64_t>& set(BlockedWaiters& b) { return m_timed ? b.epochs : b.untimed_epochs; }
  bool m_timed;
  uint64_t m_epoch;
};

// The epoch moves before the wakes, so a waiter woken here registers under the new one. The lock
// is released first because woken waiters need it.
void on_clock_changed() {
  {
    BlockedWaiters& b = blocked();
    std::lock_guard<std::mutex> guard(b.lock);
    ++b.epoch;
  }
  the_local_domain().wake();
  for (Domain* d : shared_domains()) d->wake();
}

// The initializer is run for its side effect: it subscribes the wake-up to clock changes during
// static initialization.
[[maybe_unused]] const bool g_listening = (add_clock_listener(&on_clock_changed), true);

class MixedScope {
 public:
  explicit MixedScope(bool active) : m_active(active) {
    if (m_active) g_mixed_waiters.fetch_add(1);
  }
  ~MixedScope() {
    if (m_active) g_mixed_waiters.fetch_sub(1);
  }

 private:
  bool m_active;
};

// Marks threads that have taken a mutex, so that their end abandons what they still own.
struct ThreadSentinel {
  bool armed = false;
  ~ThreadSentinel() {
    if (armed) abandon_current_thread();
  }
};
thread_local ThreadSentinel t_sentinel;

bool same_thread(const OwnerId& a, const OwnerId& b) {
  return a.pid == b.pid && a.tid == b.tid && a.start == b.start;
}

// /proc/<pid>/stat: the state letter (field 3) and the start time (field 22).
bool read_proc_stat(int32_t pid, char* state, uint64_t* start) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  // The process name sits in parentheses and may itself hold spaces or ')', so parsing starts
  // after the last ')'. From field 3, nineteen steps over a space reach field 22.
  char buffer[1024];
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = '\0';
  const char* p = std::strrchr(buffer, ')');
  if (p == nullptr) return false;
  p += 2;
  *state = *p;
  for (int field = 3; field < 22 && p != nullptr; ++field) {
    p = std::strchr(p, ' ');
    if (p != nullptr) ++p;
  }
  if (p == nullptr) return false;
  *start = std::strtoull(p, nullptr, 10);
  return true;
}

// Call with the domain locked: despite its name it can write, by advancing a timer or by clearing
// a dead owner from a mutex.
bool is_ready(ObjectState& s, const OwnerId& me, int64_t now) {
  switch (s.kind) {
    case kMutex:
      return mutex_available(s, me);
    case kTimer:
      refresh_timer(s, now);
      return s.signalled != 0;
    case kEvent:
    case kThread:
      return s.signalled != 0;
    default:
      return false;
  }
}

// Takes a ready object; true when it was an abandoned mutex.
bool take(ObjectState& s, const OwnerId& me) {
  switch (s.kind) {
    case kMutex:
      if (same_thread(s.owner, me)) {
        ++s.recursion;
        return false;
      } else {
        // Read before it is cleared, so just the first new owner learns of the abandonment.
        bool was_abandoned = s.abandoned != 0;
        s.owner = me;
        s.recursion = 1;
        s.abandoned = 0;
        return was_abandoned;
      }
    case kEvent:
    case kTimer:
      // An auto-reset object is used up by the one waiter that takes it; a manual-reset one stays
      // signalled, as does a thread.
      if (s.manual_reset == 0) s.signalled = 0;
      return false;
    default:
      return false;
  }
}

// Splits milliseconds for the futex call: 2500 gives 2 s and 500000000 ns. Expects a value of zero
// or more.
timespec to_timespec(int64_t ms) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  return ts;
}

}  // namespace

Domain::~Domain() = default;

// The bump comes before the futex wake: a waiter about to sleep then finds the word changed and
// returns at once.
void Domain::wake() {
  generation().fetch_add(1, std::memory_order_acq_rel);
  futex_wake(generation(), m_shared);
  // A mixed waiter sleeps on a table's word and would miss a local change, and which table it
  // chose is not known here, so all are bumped.
  if (!m_shared && g_mixed_waiters.load() > 0) {
    for (Domain* d : shared_domains()) {
      d->generation().fetch_add(1, std::memory_order_acq_rel);
      futex_wake(d->generation(), true);
    }
  }
}

Domain& local_domain() { return the_local_domain(); }

void register_shared_domain(Domain* domain) {
  SharedDomains& s = shared_list();
  std::lock_guard<std::mutex> guard(s.lock);
  s.domains.push_back(domain);
}

// Returns a copy, so callers can lock and wake domains without holding the list lock. The pointers
// are not owned and must stay valid.
std::vector<Domain*> shared_domains() {
  SharedDomains& s = shared_list();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.domains;
}

int32_t current_pid() { return static_cast<int32_t>(getpid()); }
int32_t current_tid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

uint64_t process_start_time(int32_t pid) {
  char state = 0;
  uint64_t start = 0;
  return read_proc_stat(pid, &state, &start) ? start : 0;
}

// A matching start time rules out a reused pid. Zombies still have a /proc entry but can't release
// anything, so they count as dead.
bool process_alive(int32_t pid, uint64_t start) {
  char state = 0;
  uint64_t actual = 0;
  if (!read_proc_stat(pid, &state, &actual)) return false;
  return actual == start && state != 'Z' && state != 'X';
}

uint64_t own_start_time() {
  static std::atomic<int32_t> cached_pid{0};
  static std::atomic<uint64_t> cached_start{0};
  int32_t pid = current_pid();
  // A forked child has a new pid and so reads its own start time. The start is stored before the
  // pid, so a thread that sees the pid match also sees its start.
  if (cached_pid.load() != pid) {
    cached_start.store(process_start_time(pid));
    cached_pid.store(pid);
  }
  return cached_start.load();
}

OwnerId current_owner() {
  // Touching the thread_local also constructs it, which is what makes its destructor run at thread
  // end.
  t_sentinel.armed = true;
  return OwnerId{current_pid(), current_tid(), own_start_time()};
}

void register_local_mutex(ObjectState* state) { the_local_domain().add(state); }
void unregister_local_mutex(ObjectState* state) { the_local_domain().remove(state); }

void abandon_current_thread() {
  // Built by hand because current_owner() would arm t_sentinel again, and this also runs from that
  // object's destructor.
  OwnerId me{current_pid(), current_tid(), own_start_time()};
  if (the_local_domain().abandon_owned_by(me)) the_local_domain().wake();
  for (Domain* d : shared_domains())
    if (d->abandon_owned_by(me)) d->wake();
}

bool abandon_if_owned(ObjectState& state, const OwnerId& thread) {
  if (state.kind != kMutex || !same_thread(state.owner, thread)) return false;
  state.owner = OwnerId{};
  state.recursion = 0;
  state.abandoned = 1;
  return true;
}

bool mutex_available(ObjectState& state, const OwnerId& me) {
  if (state.owner.pid == 0 || same_thread(state.owner, me)) return true;
  // Threads of this process abandon their mutexes as they end; other owners are looked up.
  if (state.owner.pid == me.pid && state.owner.start == me.start) return false;
  // Reached for owners outside this process, or with this pid but another start time. A dead
  // owner's mutex becomes free with the abandoned mark set, for take() to report.
  if (process_alive(state.owner.pid, state.owner.start)) return false;
  state.owner = OwnerId{};
  state.recursion = 0;
  state.abandoned = 1;
  return true;
}

void refresh_timer(ObjectState& state, int64_t now) {
  if (state.armed == 0 || now < state.due_ms) return;
  state.signalled = 1;
  if (state.period_ms > 0) {
    int64_t late = now - state.due_ms;
    // Skips missed periods and keeps the original phase. With due 1000, period 250 and now 1600,
    // late is 600, so three periods are added and the next due time is 1750.
    state.due_ms += static_cast<int64_t>(state.period_ms) * (late / state.period_ms + 1);
  } else {
    state.armed = 0;
  }
}

DWORD wait_for(const std::vector<std::shared_ptr<Waitable>>& objects, bool all, DWORD ms) {
  const OwnerId me = current_owner();
  std::vector<Domain*> domains;
  for (const auto& object : objects) {
    Domain* d = &object->domain();
    // Each domain is listed once, since locking the local one twice would deadlock.
    if (std::find(domains.begin(), domains.end(), d) == domains.end()) domains.push_back(d);
  }
  // One lock order for every waiter: the local domain first, then the tables.
  std::sort(domains.begin(), domains.end(), [](Domain* a, Domain* b) {
    if (a->shared() != b->shared()) return !a->shared();
    return a < b;
  });
  // With no objects, as in Sleep, the wait still uses the local word, which clock changes bump.
  Domain* sleep_on = &the_local_domain();
  bool has_local = false, has_shared = false;
  for (Domain* d : domains) {
    if (d->shared()) {
      if (!has_shared) sleep_on = d;
      has_shared = true;
    } else {
      has_local = true;
    }
  }
  // Raised before the first look: a local waker that still reads zero has already made its change,
  // so that look sees it.
  MixedScope mixed(has_local && has_shared);

  const bool bounded = ms != INFINITE;
  const int64_t deadline = static_cast<int64_t>(clock().monotonic_ms()) + ms;
  for (;;) {
    // Must be read before the objects are tested. A change made after the test then alters the
    // word, and the futex call returns instead of sleeping through it.
    const uint32_t seen = sleep_on->generation().load(std::memory_order_acquire);
    // Read before the clock, so a change reported between the two leaves this waiter under the old
    // epoch.
    const uint64_t epoch = current_epoch();
    const int64_t now = static_cast<int64_t>(clock().monotonic_ms());
    int index = -1;
    int abandoned_index = -1;
    int64_t next_due = INT64_MAX;

    for (Domain* d : domains) d->lock();
    if (all) {
      bool every = !objects.empty();
      // is_ready comes first in the expression so that it runs for each object. Nothing is taken
      // until all are ready, so a failed attempt holds no mutex.
      for (const auto& object : objects) every = is_ready(object->state(), me, now) && every;
      if (every) {
        index = 0;
        for (size_t i = 0; i < objects.size(); ++i)
          if (take(objects[i]->state(), me) && abandoned_index < 0)
            abandoned_index = static_cast<int>(i);
      }
    } else {
      for (size_t i = 0; i < objects.size() && index < 0; ++i) {
        if (!is_ready(objects[i]->state(), me, now)) continue;
        index = static_cast<int>(i);
        if (take(objects[i]->state(), me)) abandoned_index = index;
      }
    }
    if (index < 0) {
      for (const auto& object : objects) {
        const ObjectState& s = object->state();
        if (s.kind == kTimer && s.armed != 0) next_due = std::min(next_due, s.due_ms);
      }
    }
    for (auto it = domains.rbegin(); it != domains.rend(); ++it) (*it)->unlock();

    if (abandoned_index >= 0) return WAIT_ABANDONED_0 + static_cast<DWORD>(abandoned_index);
    if (index >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(index);
    // Tested after the objects, so one that is ready at the deadline still wins, and ms 0 makes a
    // single attempt.
    if (bounded && now >= deadline) return WAIT_TIMEOUT;

    // An armed timer can end the sleep early: with the deadline at 5000 and a timer due at 3000,
    // it wakes at 3000 to refresh it.
    const int64_t wake_at = std::min(bounded ? deadline : INT64_MAX, next_due);
    const bool timed = wake_at != INT64_MAX;
    // A replaced clock wakes its waiters when it moves; real time only matters otherwise.
    int64_t real_ms = (timed && !clock_is_replaced()) ? std::max<int64_t>(wake_at - now, 0) : -1;
    // Only the first table's word is slept on, so this limit also bounds how late a change in a
    // second table is noticed.
    if (has_shared && (real_ms < 0 || real_ms > kSharedRecheckMs)) real_ms = kSharedRecheckMs;
    timespec rel = to_timespec(real_ms);
    // Registered before sleeping; a clock move in between bumps the generation, so the sleep ends
    // at once.
    BlockedScope blocked_scope(timed, epoch);
    futex_wait(sleep_on->generation(), seen, sleep_on->shared(), real_ms >= 0 ? &rel : nullptr);
  }
}

}  // namespace zph::platform::sync

namespace zph::platform {

// Counts just the current epoch, leaving out waiters that have not yet looked since the clock last
// moved.
int timed_waiters() {
  sync::BlockedWaiters& b = sync::blocked();
  std::lock_guard<std::mutex> guard(b.lock);
  return static_cast<int>(b.epochs.count(b.epoch));
}

// Returns false if `count` is not reached within real_timeout_ms, which runs on real time, not on
// the fake clock.
bool FakeClock::wait_for_timed_waiters(int count, int real_timeout_ms) {
  sync::BlockedWaiters& b = sync::blocked();
  std::unique_lock<std::mutex> guard(b.lock);
  return b.changed.wait_for(guard, std::chrono::milliseconds(real_timeout_ms),
                            [&] { return static_cast<int>(b.epochs.count(b.epoch)) >= count; });
}

}  // namespace zph::platform

namespace zph::platform {

// Also counts waits with neither a deadline nor an armed timer, which the timed count leaves out.
bool FakeClock::wait_for_blocked_waiters(int count, int real_timeout_ms) {
  sync::BlockedWaiters& b = sync::blocked();
  std::unique_lock<std::mutex> guard(b.lock);
  return b.changed.wait_for(guard, std::chrono::milliseconds(real_timeout_ms), [&] {
    return static_cast<int>(b.epochs.count(b.epoch) + b.untimed_epochs.count(b.epoch)) >= count;
  });
}

}  // namespace zph::platform
