// The in-process reader double: readers, cards and handles in memory, with the service's rules
// for stale handles, resets, transactions and status-change waits.
#include "platform/scard_double.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>

#include "platform/codepage.h"
#include "platform/winscard.h"
#include "scard_backend.h"

namespace zph::platform::scard {
Backend* installedDouble();
}

namespace zph::platform::scard_double {

namespace {

using scard::WatchedReader;

struct Reader {
  bool plugged = true;
  bool hasCard = false;
  uint32_t cardId = 0;  // grows with each insertion: handles of an earlier card go stale
  uint32_t resetCount = 0;
  uint32_t events = 0;
  Bytes atr;
  DWORD protocol = SCARD_PROTOCOL_T1;
  Responder respond;
  Counts counts;
  std::vector<Bytes> apdus;
  uint64_t transactionOwner = 0;
  int transactionDepth = 0;
};

struct Handle {
  std::string reader;
  uint64_t context = 0;
  uint32_t cardId = 0;
  uint32_t resetSeen = 0;
  DWORD protocol = 0;
};

struct Context {
  uint64_t cancels = 0;
};

int32_t code(LONG v) { return static_cast<int32_t>(v); }

class ReaderDouble : public scard::Backend {
 public:
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readers.clear();
    m_order.clear();
    m_handles.clear();
    m_contexts.clear();
    m_fail.clear();
    m_beforeWait = nullptr;
    m_cancelCalls = 0;
    m_changesReported = 0;
    changed();
  }

  // Control side.
  void plug(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_readers.count(name) == 0) m_order.push_back(name);
    Reader& r = m_readers[name];
    r.plugged = true;
    changed();
  }
  void unplug(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_readers.find(name);
    if (it == m_readers.end()) return;
    it->second.plugged = false;
    it->second.hasCard = false;
    ++it->second.cardId;
    changed();
  }
  void insert(const std::string& name, const Bytes& atr, DWORD protocol, Responder respond) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Reader& r = m_readers.at(name);
    r.hasCard = true;
    ++r.cardId;
    ++r.events;
    r.atr = atr;
    r.protocol = protocol;
    r.respond = std::move(respond);
    r.transactionOwner = 0;
    r.transactionDepth = 0;
    changed();
  }
  void remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Reader& r = m_readers.at(name);
    if (!r.hasCard) return;
    r.hasCard = false;
    ++r.cardId;
    ++r.events;
    r.transactionOwner = 0;
    r.transactionDepth = 0;
    changed();
  }
  void reset(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_readers.at(name).resetCount;
    changed();
  }
  void failNext(const std::string& call, LONG result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fail[call] = result;
  }
  Counts counts(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_readers.at(name).counts;
  }
  std::vector<Bytes> apdus(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_readers.at(name).apdus;
  }
  int liveContexts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_contexts.size());
  }
  int waiters() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiters;
  }
  int cancelCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cancelCalls;
  }
  int changesReported() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_changesReported;
  }
  void beforeNextWait(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_beforeWait = std::move(hook);
  }

  // Service side.
  int32_t establishContext(uint32_t scope, uint64_t* context) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (int32_t rv = failed("establish")) return rv;
    if (scope != SCARD_SCOPE_USER && scope != SCARD_SCOPE_SYSTEM)
      return code(SCARD_E_INVALID_VALUE);
    *context = ++m_nextId;
    m_contexts[*context] = Context{};
    return 0;
  }
  int32_t releaseContext(uint64_t context) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_contexts.erase(context) == 0) return code(SCARD_E_INVALID_HANDLE);
    for (auto it = m_handles.begin(); it != m_handles.end();) {
      if (it->second.context == context) {
        releaseTransaction(it->first, it->second);
        it = m_handles.erase(it);
      } else {
        ++it;
      }
    }
    changed();
    return 0;
  }
  int32_t cancel(uint64_t context) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_cancelCalls;
    auto it = m_contexts.find(context);
    if (it == m_contexts.end()) return code(SCARD_E_INVALID_HANDLE);
    ++it->second.cancels;
    changed();
    return 0;
  }
  int32_t listReaders(uint64_t context, std::vector<std::string>& names) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_contexts.count(context) == 0) return code(SCARD_E_INVALID_HANDLE);
    if (int32_t rv = failed("list")) return rv;
    names.clear();
    for (const std::string& name : m_order)
      if (m_readers[name].plugged) names.push_back(name);
    return names.empty() ? code(SCARD_E_NO_READERS_AVAILABLE) : 0;
  }
  int32_t connect(uint64_t context, const std::string& reader, uint32_t share, uint32_t protocols,
                  uint64_t* card, uint32_t* active) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_contexts.count(context) == 0) return code(SCARD_E_INVALID_HANDLE);
    if (int32_t rv = failed("connect")) return rv;
    auto it = m_readers.find(reader);
    if (it == m_readers.end() || !it->second.plugged) return code(SCARD_E_UNKNOWN_READER);
    Reader& r = it->second;
    if (share != SCARD_SHARE_SHARED && share != SCARD_SHARE_EXCLUSIVE)
      return code(SCARD_E_INVALID_VALUE);
    if (!r.hasCard) return code(SCARD_E_NO_SMARTCARD);
    if ((protocols & r.protocol) == 0) return code(SCARD_E_PROTO_MISMATCH);
    Handle h{reader, context, r.cardId, r.resetCount, r.protocol};
    *card = ++m_nextId;
    m_handles[*card] = h;
    if (active != nullptr) *active = r.protocol;
    ++r.counts.connects;
    changed();
    return 0;
  }
  int32_t reconnect(uint64_t card, uint32_t share, uint32_t protocols, uint32_t init,
                    uint32_t* active) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    Handle* h = handle(card);
    if (h == nullptr) return code(SCARD_E_INVALID_HANDLE);
    if (int32_t rv = failed("reconnect")) return rv;
    Reader& r = m_readers[h->reader];
    if (!r.plugged) return code(SCARD_E_READER_UNAVAILABLE);
    if (!r.hasCard || h->cardId != r.cardId) return code(SCARD_W_REMOVED_CARD);
    if ((protocols & r.protocol) == 0) return code(SCARD_E_PROTO_MISMATCH);
    ++r.counts.reconnects;
    if (init == SCARD_RESET_CARD || init == SCARD_UNPOWER_CARD) {
      ++r.resetCount;
      ++r.counts.resets;
    }
    h->resetSeen = r.resetCount;
    h->protocol = r.protocol;
    if (active != nullptr) *active = r.protocol;
    changed();
    return 0;
  }
  int32_t disconnect(uint64_t card, uint32_t disposition) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    Handle* h = handle(card);
    if (h == nullptr) return code(SCARD_E_INVALID_HANDLE);
    Reader& r = m_readers[h->reader];
    ++r.counts.disconnects;
    if ((disposition == SCARD_RESET_CARD || disposition == SCARD_UNPOWER_CARD) && r.hasCard &&
        h->cardId == r.cardId)
      ++r.resetCount;
    releaseTransaction(card, *h);
    m_handles.erase(card);
    changed();
    return 0;
  }
  int32_t beginTransaction(uint64_t card) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (handle(card) == nullptr) return code(SCARD_E_INVALID_HANDLE);
    if (int32_t rv = failed("begin")) return rv;
    for (;;) {
      Handle* h = handle(card);
      if (h == nullptr) return code(SCARD_E_INVALID_HANDLE);
      if (int32_t rv = cardCheck(*h)) return rv;
      Reader& r = m_readers[h->reader];
      if (r.transactionOwner == 0 || r.transactionOwner == card) {
        r.transactionOwner = card;
        ++r.transactionDepth;
        ++r.counts.transactionsBegun;
        return 0;
      }
      m_changed.wait(lock);
    }
  }
  int32_t endTransaction(uint64_t card, uint32_t disposition) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    Handle* h = handle(card);
    if (h == nullptr) return code(SCARD_E_INVALID_HANDLE);
    if (int32_t rv = cardCheck(*h)) return rv;
    Reader& r = m_readers[h->reader];
    if (r.transactionOwner != card) return code(SCARD_E_NOT_TRANSACTED);
    ++r.counts.transactionsEnded;
    if (--r.transactionDepth == 0) r.transactionOwner = 0;
    if (disposition == SCARD_RESET_CARD || disposition == SCARD_UNPOWER_CARD) {
      ++r.resetCount;
      h->resetSeen = r.resetCount;
    }
    changed();
    return 0;
  }
  int32_t status(uint64_t card, std::string& reader, uint32_t* state, uint32_t* protocol,
                 Bytes& atr) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    Handle* h = handle(card);
    if (h == nullptr) return code(SCARD_E_INVALID_HANDLE);
    if (int32_t rv = failed("status")) return rv;
    if (int32_t rv = cardCheck(*h)) return rv;
    const Reader& r = m_readers[h->reader];
    reader = h->reader;
    if (state != nullptr) *state = SCARD_SPECIFIC;
    if (protocol != nullptr) *protocol = h->protocol;
    atr = r.atr;
    return 0;
  }
  int32_t getStatusChange(uint64_t context, uint32_t timeout,
                          std::vector<WatchedReader>& readers) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_beforeWait) {
      std::function<void()> hook = std::move(m_beforeWait);
      m_beforeWait = nullptr;
      lock.unlock();
      hook();
      lock.lock();
    }
    auto ctx = m_contexts.find(context);
    if (ctx == m_contexts.end()) return code(SCARD_E_INVALID_HANDLE);
    if (int32_t rv = failed("statusChange")) return rv;
    const uint64_t cancels = ctx->second.cancels;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
      ctx = m_contexts.find(context);
      if (ctx == m_contexts.end()) return code(SCARD_E_INVALID_HANDLE);
      if (ctx->second.cancels != cancels) return code(SCARD_E_CANCELLED);
      bool any = false;
      for (WatchedReader& w : readers) {
        auto it = m_readers.find(w.name);
        if (it == m_readers.end() || !it->second.plugged) return code(SCARD_E_NO_READERS_AVAILABLE);
        const Reader& r = it->second;
        uint32_t event = (r.hasCard ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY) | (r.events << 16);
        if (r.hasCard && inUse(w.name)) event |= SCARD_STATE_INUSE;
        if (event != (w.currentState & ~SCARD_STATE_CHANGED)) {
          event |= SCARD_STATE_CHANGED;
          any = true;
        }
        w.eventState = event;
        w.atr = r.hasCard ? r.atr : Bytes{};
      }
      if (any) {
        ++m_changesReported;
        return 0;
      }
      if (timeout == 0) return code(SCARD_E_TIMEOUT);
      ++m_waiters;
      if (timeout == INFINITE) {
        m_changed.wait(lock);
      } else if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        --m_waiters;
        return code(SCARD_E_TIMEOUT);
      }
      --m_waiters;
    }
  }
  int32_t transmit(uint64_t card, uint32_t protocol, const uint8_t* apdu, size_t length,
                   uint8_t* reply, size_t capacity, size_t* replyLength) override {
    Responder respond;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Handle* h = handle(card);
      if (h == nullptr) return code(SCARD_E_INVALID_HANDLE);
      if (int32_t rv = failed("transmit")) return rv;
      if (int32_t rv = cardCheck(*h)) return rv;
      if (protocol == SCARD_PROTOCOL_Tx) protocol = h->protocol;
      if (protocol != h->protocol) return code(SCARD_E_PROTO_MISMATCH);
      Reader& r = m_readers[h->reader];
      r.apdus.emplace_back(apdu, apdu + length);
      respond = r.respond;
    }
    const Bytes answer = respond ? respond(Bytes(apdu, apdu + length)) : Bytes{0x6F, 0x00};
    if (answer.size() > capacity) return code(SCARD_E_INSUFFICIENT_BUFFER);
    std::copy(answer.begin(), answer.end(), reply);
    *replyLength = answer.size();
    return 0;
  }

 private:
  void changed() { m_changed.notify_all(); }
  Handle* handle(uint64_t card) {
    auto it = m_handles.find(card);
    return it == m_handles.end() ? nullptr : &it->second;
  }
  bool inUse(const std::string& reader) const {
    for (const auto& [id, h] : m_handles)
      if (h.reader == reader) return true;
    return false;
  }
  int32_t cardCheck(const Handle& h) {
    const Reader& r = m_readers[h.reader];
    if (!r.plugged) return code(SCARD_E_READER_UNAVAILABLE);
    if (!r.hasCard || h.cardId != r.cardId) return code(SCARD_W_REMOVED_CARD);
    if (h.resetSeen != r.resetCount) return code(SCARD_W_RESET_CARD);
    return 0;
  }
  void releaseTransaction(uint64_t card, const Handle& h) {
    Reader& r = m_readers[h.reader];
    if (r.transactionOwner == card) {
      r.transactionOwner = 0;
      r.transactionDepth = 0;
    }
  }
  int32_t failed(const std::string& call) {
    auto it = m_fail.find(call);
    if (it == m_fail.end()) return 0;
    const int32_t rv = it->second;
    m_fail.erase(it);
    return rv;
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<std::string, Reader> m_readers;
  std::vector<std::string> m_order;
  std::map<uint64_t, Handle> m_handles;
  std::map<uint64_t, Context> m_contexts;
  std::map<std::string, LONG> m_fail;
  uint64_t m_nextId = 0x5C00;
  int m_waiters = 0;
  int m_cancelCalls = 0;
  int m_changesReported = 0;
  std::function<void()> m_beforeWait;
};

ReaderDouble& theDouble() {
  // Never destroyed, like the service it stands for: a monitor thread may outlive main.
  alignas(ReaderDouble) static unsigned char storage[sizeof(ReaderDouble)];
  static ReaderDouble* const instance = ::new (storage) ReaderDouble();
  return *instance;
}

std::atomic<bool> g_installed{false};

std::string narrow(const std::u16string& name) { return utf16_to_utf8(name); }

}  // namespace

void install() {
  theDouble().clear();
  g_installed = true;
}
void uninstall() {
  g_installed = false;
  theDouble().clear();
}
void plugReader(const std::u16string& name) { theDouble().plug(narrow(name)); }
void unplugReader(const std::u16string& name) { theDouble().unplug(narrow(name)); }
void insertCard(const std::u16string& reader, const Bytes& atr, DWORD protocol, Responder respond) {
  theDouble().insert(narrow(reader), atr, protocol, std::move(respond));
}
void removeCard(const std::u16string& reader) { theDouble().remove(narrow(reader)); }
void resetCard(const std::u16string& reader) { theDouble().reset(narrow(reader)); }
void failNext(const std::string& call, LONG result) { theDouble().failNext(call, result); }
Counts counts(const std::u16string& reader) { return theDouble().counts(narrow(reader)); }
std::vector<Bytes> sentApdus(const std::u16string& reader) {
  return theDouble().apdus(narrow(reader));
}
int liveContexts() { return theDouble().liveContexts(); }
int waiters() { return theDouble().waiters(); }
int cancelCalls() { return theDouble().cancelCalls(); }
int changesReported() { return theDouble().changesReported(); }
void beforeNextWait(std::function<void()> hook) { theDouble().beforeNextWait(std::move(hook)); }

}  // namespace zph::platform::scard_double

namespace zph::platform::scard {
Backend* installedDouble() {
  return scard_double::g_installed ? &scard_double::theDouble() : nullptr;
}
}  // namespace zph::platform::scard
