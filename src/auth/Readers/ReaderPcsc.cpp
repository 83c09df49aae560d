#include "auth/Readers/ReaderPcsc.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "auth/Readers/ReaderResult.h"
#include "base/Exceptions.h"
#include "framework/QL_trace.h"

namespace vyr::zph::auth {

namespace {

constexpr size_t kNameCapacity = 256;
constexpr size_t kHeader = 8;
constexpr unsigned kMaxReply = 1024;
constexpr unsigned kStatusArea = 256;
constexpr DWORD kAnyProtocol = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

void putLe32(BYTE* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

}  // namespace

struct ReaderPcsc::MonitorState {
  std::mutex mutex;
  std::condition_variable ended;
  IReaderNotifyTarget* target = nullptr;
  bool stop = false;        // checked before each wait
  bool readerGone = false;  // the reader was destroyed on the monitor thread
  bool running = false;
  int inCallback = 0;  // callbacks under way on the monitor thread
  std::condition_variable idle;
  SCARDCONTEXT context = 0;  // serves the monitor's waits only
  std::u16string name;

  ~MonitorState() {
    if (context != 0) SCardReleaseContext(context);
  }

  // Calls the target, if any, counted as under way until it returns.
  template <typename Call>
  void notify(Call call) {
    IReaderNotifyTarget* current = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stop || target == nullptr) return;
      current = target;
      ++inCallback;
    }
    call(*current);
    std::lock_guard<std::mutex> lock(mutex);
    --inCallback;
    idle.notify_all();
  }
  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex);
    return stop || readerGone;
  }
};

namespace {

void monitorCard(std::shared_ptr<ReaderPcsc::MonitorState> state) {
  SCARD_READERSTATEW watched{};
  watched.szReader = state->name.c_str();
  watched.dwCurrentState = SCARD_STATE_UNAWARE;
  bool present = false;
  for (;;) {
    if (state->stopped()) break;
    const LONG rv = SCardGetStatusChangeW(state->context, INFINITE, &watched, 1);
    if (rv != SCARD_S_SUCCESS) {
      if (rv == SCARD_E_NO_READERS_AVAILABLE)
        state->notify([](IReaderNotifyTarget& target) { target.smartcard_removed(); });
      break;
    }
    const DWORD event = watched.dwEventState;
    if (!present && (event & SCARD_STATE_PRESENT)) {
      state->notify([](IReaderNotifyTarget& target) { target.smartcard_inserted(); });
      present = true;
    }
    if (present && (event & SCARD_STATE_EMPTY)) {
      state->notify([](IReaderNotifyTarget& target) { target.smartcard_removed(); });
      present = false;
    }
    watched.dwCurrentState = event;
  }
  std::lock_guard<std::mutex> lock(state->mutex);
  state->running = false;
  state->ended.notify_all();
}

}  // namespace

ReaderPcsc::ReaderPcsc(const WCHAR* name) : m_name(name != nullptr ? name : u"") {
  if (m_name.size() >= kNameCapacity) m_name.resize(kNameCapacity - 1);
}

ReaderPcsc::~ReaderPcsc() {
  QL_trace(u"vyr::zph::auth::ReaderPcsc::~ReaderPcsc", 0);
  if (m_depth > 0) {
    closeTransaction();
    m_depth = 0;
  }
  dropCard();
  stopMonitorThread();
  if (m_context != 0) {
    SCardReleaseContext(m_context);
    m_context = 0;
  }
}

void ReaderPcsc::stopMonitorThread() {
  if (!m_state) return;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->target = nullptr;
    m_state->stop = true;
  }
  if (!m_monitor.joinable()) return;
  if (m_monitor.get_id() == std::this_thread::get_id()) {
    // Inside a callback: the thread learns it through the shared state once back.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->readerGone = true;
    m_monitor.detach();
    return;
  }
  // A cancel only ends a wait in progress, so repeat it until the thread has ended.
  std::unique_lock<std::mutex> lock(m_state->mutex);
  while (m_state->running) {
    const SCARDCONTEXT context = m_state->context;
    lock.unlock();
    SCardCancel(context);
    lock.lock();
    m_state->ended.wait_for(lock, std::chrono::milliseconds(20),
                            [this] { return !m_state->running; });
  }
  lock.unlock();
  m_monitor.join();
}

void ReaderPcsc::establishContext() {
  if (m_context != 0) return;
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
    throw ReaderNotInitialized("Reader not initialized", ZPH_FILE, __LINE__);
  m_context = context;
}

void ReaderPcsc::dropCard() {
  if (m_card == 0) return;
  SCardDisconnect(m_card, SCARD_LEAVE_CARD);
  m_card = 0;
}

void ReaderPcsc::connect(DWORD protocols) {
  dropCard();
  DWORD active = 0;
  SCARDHANDLE card = 0;
  raiseReaderResult(
      SCardConnectW(m_context, m_name.c_str(), SCARD_SHARE_SHARED, protocols, &card, &active),
      ZPH_FILE, __LINE__);
  m_card = card;
}

int ReaderPcsc::beginTransaction() {
  QL_trace(u"vyr::zph::auth::ReaderPcsc::beginTransaction", 0);
  if (m_depth > 0) return ++m_depth;
  establishContext();
  connect(static_cast<DWORD>(m_protocols));
  raiseReaderResult(SCardBeginTransaction(m_card), ZPH_FILE, __LINE__);
  m_depth = 1;
  return 0;
}

void ReaderPcsc::closeTransaction() {
  if (m_card != 0) {
    DWORD state = 0;
    DWORD protocol = 0;
    if (SCardStatusW(m_card, nullptr, nullptr, &state, &protocol, nullptr, nullptr) ==
        SCARD_W_RESET_CARD) {
      SCardReconnect(m_card, SCARD_SHARE_SHARED, kAnyProtocol, SCARD_LEAVE_CARD, &protocol);
    }
    SCardEndTransaction(m_card, SCARD_LEAVE_CARD);
    SCardDisconnect(m_card, SCARD_LEAVE_CARD);
  }
  m_card = 0;
}

void ReaderPcsc::endTransaction() {
  QL_trace(u"vyr::zph::auth::ReaderPcsc::endTransaction", 0);
  --m_depth;
  if (m_depth > 0) return;
  closeTransaction();
  m_depth = 0;
}

bool ReaderPcsc::isCardPresent() {
  QL_trace(u"vyr::zph::auth::ReaderPcsc::isCardPresent", 0);
  establishContext();
  SCARD_READERSTATEW state{};
  state.szReader = m_name.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  return SCardGetStatusChangeW(m_context, 1, &state, 1) == SCARD_S_SUCCESS &&
         (state.dwEventState & SCARD_STATE_PRESENT) != 0;
}

int ReaderPcsc::warmReset() {
  QL_trace(u"vyr::zph::auth::ReaderPcsc::warmReset", 0);
  try {
    establishContext();
    connect(kAnyProtocol);
    const BYTE warm = SCARD_WARM_RESET;
    base::SecureBuffer out;
    out.resize(256, false);
    DWORD returned = 0;
    raiseReaderResult(SCardControl(m_card, IOCTL_SMARTCARD_POWER, &warm, 1, out.data(),
                                   static_cast<DWORD>(out.size()), &returned),
                      ZPH_FILE, __LINE__);
    const LONG rv = SCardDisconnect(m_card, SCARD_LEAVE_CARD);
    m_card = 0;
    return rv;
  } catch (const base::ExceptionStack& e) {
    dropCard();
    throw base::ExceptionStack(e);
  }
}

int ReaderPcsc::getATR(base::SecureBuffer& out) {
  out.clear();
  SCARD_READERSTATEW state{};
  state.szReader = m_name.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  const LONG rv = SCardGetStatusChangeW(m_context, 1, &state, 1);
  if (rv == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT) != 0 && state.cbAtr > 0)
    out.assign(state.rgbAtr, std::min<size_t>(state.cbAtr, sizeof(state.rgbAtr)));
  return rv;
}

unsigned ReaderPcsc::transmit(const BYTE* apdu, unsigned length, BYTE* reply, unsigned capacity) {
  QL_trace(u"vyr::zph::auth::ReaderPcsc::transmit", 0);
  if (reply != nullptr && capacity > 0) std::memset(reply, 0, capacity);
  if (apdu == nullptr || length == 0)
    throw ReaderInvalidParameter("Invalid parameter passed to reader", ZPH_FILE, __LINE__);
  establishContext();
  if (m_card == 0) connect(static_cast<DWORD>(m_protocols));

  DWORD state = 0;
  DWORD active = 0;
  const LONG status = SCardStatusW(m_card, nullptr, nullptr, &state, &active, nullptr, nullptr);
  DWORD protocol = state == SCARD_SPECIFIC ? active : static_cast<DWORD>(m_protocols);
  if (status == SCARD_W_RESET_CARD)
    SCardReconnect(m_card, SCARD_SHARE_SHARED, kAnyProtocol, SCARD_LEAVE_CARD, &protocol);

  // The Windows request header (protocol, header length) before the command bytes.
  const bool pad = protocol == SCARD_PROTOCOL_T1 && length < 5;
  base::SecureBuffer request;
  request.resize(kHeader + length + (pad ? 1 : 0), false);
  putLe32(request.data(), protocol);
  putLe32(request.data() + 4, kHeader);
  std::memcpy(request.data() + kHeader, apdu, length);

  base::SecureBuffer answer;
  answer.resize(std::min(capacity, kMaxReply) + kHeader, false);
  DWORD returned = 0;
  raiseReaderResult(SCardControl(m_card, IOCTL_SMARTCARD_TRANSMIT, request.data(),
                                 static_cast<DWORD>(request.size()), answer.data(),
                                 static_cast<DWORD>(answer.size()), &returned),
                    ZPH_FILE, __LINE__);
  if (returned < kHeader + 2) throw ReaderCommsError("Reader not found", ZPH_FILE, __LINE__);
  const unsigned count = std::min<unsigned>(returned - kHeader, capacity);
  if (count > 0) std::memcpy(reply, answer.data() + kHeader, count);
  return count;
}

uint16_t ReaderPcsc::transmitStatus(const BYTE* apdu, unsigned length) {
  base::SecureBuffer reply;
  reply.resize(kStatusArea, false);
  const unsigned n = transmit(apdu, length, reply.data(), kStatusArea);
  if (n != 2) throw ReaderCommsError("Reader not found", ZPH_FILE, __LINE__);
  return static_cast<uint16_t>(reply.at(0) * 256 + reply.at(1));
}

void ReaderPcsc::getName(WCHAR out[256]) {
  std::memcpy(out, m_name.c_str(), (m_name.size() + 1) * sizeof(WCHAR));
}

void ReaderPcsc::startMonitor(IReaderNotifyTarget* target) {
  QL_trace(u"vyr::zph::auth::ReaderPcsc::startMonitor", 0);
  establishContext();
  if (target == nullptr) return;
  if (m_state) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->target = target;
    return;
  }
  auto state = std::make_shared<MonitorState>();
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &state->context) !=
      SCARD_S_SUCCESS) {
    state->context = 0;
    throw ReaderNotInitialized("Reader not initialized", ZPH_FILE, __LINE__);
  }
  state->name = m_name;
  state->target = target;
  state->running = true;
  try {
    m_monitor = std::thread(monitorCard, state);
  } catch (const std::system_error&) {
    // No thread: nothing to stop later.
    throw ReaderFailure("Unable to communicate with reader", ZPH_FILE, __LINE__);
  }
  m_state = std::move(state);
}

IReaderNotifyTarget* ReaderPcsc::stopMonitor(IReaderNotifyTarget* target) {
  QL_trace(u"vyr::zph::auth::ReaderPcsc::stopMonitor", 0);
  if (!m_state) return nullptr;
  std::unique_lock<std::mutex> lock(m_state->mutex);
  IReaderNotifyTarget* previous = m_state->target;
  if (previous == target) m_state->target = nullptr;
  // A callback under way may still be in the target, which the caller may free once this
  // returns. On the monitor thread the callback under way is the caller's own.
  if (m_monitor.joinable() && m_monitor.get_id() != std::this_thread::get_id())
    m_state->idle.wait(lock, [this] { return m_state->inCallback == 0; });
  return previous;
}

}  // namespace vyr::zph::auth
