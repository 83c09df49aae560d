// The smart-card service on pcsc-lite. pcsc-lite exports the winscard names with its own types
// (its DWORD and LONG are 64 bits here), so it is loaded with dlopen and only this file sees its
// headers. Its result codes have the Windows values; its card states are bit masks.
#include <PCSC/winscard.h>
#include <dlfcn.h>

#include <mutex>
#include <new>

#include "scard_backend.h"

namespace zph::platform::scard {

namespace {

constexpr int32_t kNoService = static_cast<int32_t>(0x8010001Du);
constexpr int32_t kNoReaders = static_cast<int32_t>(0x8010002Eu);
constexpr int32_t kUnknownReader = static_cast<int32_t>(0x80100009u);
constexpr int32_t kInsufficientBuffer = static_cast<int32_t>(0x80100008u);
constexpr int32_t kInvalidParameter = static_cast<int32_t>(0x80100004u);

int32_t result(LONG rv) { return static_cast<int32_t>(static_cast<uint32_t>(rv)); }

// The Windows card state for pcsc-lite's mask: its highest state bit.
uint32_t windowsState(DWORD mask) {
  if (mask & SCARD_SPECIFIC) return 6;
  if (mask & SCARD_NEGOTIABLE) return 5;
  if (mask & SCARD_POWERED) return 4;
  if (mask & SCARD_SWALLOWED) return 3;
  if (mask & SCARD_PRESENT) return 2;
  if (mask & SCARD_ABSENT) return 1;
  return 0;
}

struct Api {
  decltype(&::SCardEstablishContext) establish = nullptr;
  decltype(&::SCardReleaseContext) release = nullptr;
  decltype(&::SCardCancel) cancel = nullptr;
  decltype(&::SCardListReaders) list = nullptr;
  decltype(&::SCardConnect) connect = nullptr;
  decltype(&::SCardReconnect) reconnect = nullptr;
  decltype(&::SCardDisconnect) disconnect = nullptr;
  decltype(&::SCardBeginTransaction) begin = nullptr;
  decltype(&::SCardEndTransaction) end = nullptr;
  decltype(&::SCardStatus) status = nullptr;
  decltype(&::SCardGetStatusChange) statusChange = nullptr;
  decltype(&::SCardTransmit) transmit = nullptr;
  bool loaded = false;
};

template <typename F>
bool bind(void* library, const char* name, F& target) {
  target = reinterpret_cast<F>(dlsym(library, name));
  return target != nullptr;
}

// Loaded once and kept for the life of the process.
const Api& api() {
  static Api loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    Api a;
    const bool all =
        bind(library, "SCardEstablishContext", a.establish) &&
        bind(library, "SCardReleaseContext", a.release) && bind(library, "SCardCancel", a.cancel) &&
        bind(library, "SCardListReaders", a.list) && bind(library, "SCardConnect", a.connect) &&
        bind(library, "SCardReconnect", a.reconnect) &&
        bind(library, "SCardDisconnect", a.disconnect) &&
        bind(library, "SCardBeginTransaction", a.begin) &&
        bind(library, "SCardEndTransaction", a.end) && bind(library, "SCardStatus", a.status) &&
        bind(library, "SCardGetStatusChange", a.statusChange) &&
        bind(library, "SCardTransmit", a.transmit);
    if (!all) return;
    a.loaded = true;
    loaded = a;
  });
  return loaded;
}

class PcscLite : public Backend {
 public:
  int32_t establishContext(uint32_t scope, uint64_t* context) override {
    if (!api().loaded) return kNoService;
    SCARDCONTEXT c = 0;
    const LONG rv = api().establish(scope, nullptr, nullptr, &c);
    if (rv == SCARD_S_SUCCESS) *context = static_cast<uint64_t>(c);
    return result(rv);
  }
  int32_t releaseContext(uint64_t context) override {
    if (!api().loaded) return kNoService;
    return result(api().release(static_cast<SCARDCONTEXT>(context)));
  }
  int32_t cancel(uint64_t context) override {
    if (!api().loaded) return kNoService;
    return result(api().cancel(static_cast<SCARDCONTEXT>(context)));
  }
  int32_t listReaders(uint64_t context, std::vector<std::string>& names) override {
    if (!api().loaded) return kNoService;
    names.clear();
    // The list may grow between the two calls; ask again then.
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD length = 0;
      LONG rv = api().list(static_cast<SCARDCONTEXT>(context), nullptr, nullptr, &length);
      if (rv != SCARD_S_SUCCESS) return result(rv);
      std::string buffer(length, '\0');
      rv = api().list(static_cast<SCARDCONTEXT>(context), nullptr, buffer.data(), &length);
      if (result(rv) == kInsufficientBuffer) continue;
      if (rv != SCARD_S_SUCCESS) return result(rv);
      buffer.resize(length);
      for (size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
        const size_t end = buffer.find('\0', at);
        names.push_back(buffer.substr(at, end - at));
        at = end + 1;
      }
      return 0;
    }
    return kInsufficientBuffer;
  }
  int32_t connect(uint64_t context, const std::string& reader, uint32_t share, uint32_t protocols,
                  uint64_t* card, uint32_t* active) override {
    if (!api().loaded) return kNoService;
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    const LONG rv = api().connect(static_cast<SCARDCONTEXT>(context), reader.c_str(), share,
                                  protocols, &h, &protocol);
    if (rv == SCARD_S_SUCCESS) {
      *card = static_cast<uint64_t>(h);
      if (active != nullptr) *active = static_cast<uint32_t>(protocol);
    }
    return result(rv);
  }
  int32_t reconnect(uint64_t card, uint32_t share, uint32_t protocols, uint32_t init,
                    uint32_t* active) override {
    if (!api().loaded) return kNoService;
    DWORD protocol = 0;
    const LONG rv =
        api().reconnect(static_cast<SCARDHANDLE>(card), share, protocols, init, &protocol);
    if (rv == SCARD_S_SUCCESS && active != nullptr) *active = static_cast<uint32_t>(protocol);
    return result(rv);
  }
  int32_t disconnect(uint64_t card, uint32_t disposition) override {
    if (!api().loaded) return kNoService;
    return result(api().disconnect(static_cast<SCARDHANDLE>(card), disposition));
  }
  int32_t beginTransaction(uint64_t card) override {
    if (!api().loaded) return kNoService;
    return result(api().begin(static_cast<SCARDHANDLE>(card)));
  }
  int32_t endTransaction(uint64_t card, uint32_t disposition) override {
    if (!api().loaded) return kNoService;
    return result(api().end(static_cast<SCARDHANDLE>(card), disposition));
  }
  int32_t status(uint64_t card, std::string& reader, uint32_t* state, uint32_t* protocol,
                 std::vector<uint8_t>& atr) override {
    if (!api().loaded) return kNoService;
    char name[MAX_READERNAME + 1] = {};
    DWORD nameLength = sizeof(name);
    DWORD mask = 0;
    DWORD active = 0;
    BYTE atrBytes[MAX_ATR_SIZE] = {};
    DWORD atrLength = sizeof(atrBytes);
    const LONG rv = api().status(static_cast<SCARDHANDLE>(card), name, &nameLength, &mask, &active,
                                 atrBytes, &atrLength);
    if (rv != SCARD_S_SUCCESS) return result(rv);
    reader.assign(name);
    if (state != nullptr) *state = windowsState(mask);
    if (protocol != nullptr) *protocol = static_cast<uint32_t>(active);
    atr.assign(atrBytes, atrBytes + atrLength);
    return 0;
  }
  int32_t getStatusChange(uint64_t context, uint32_t timeout,
                          std::vector<WatchedReader>& readers) override {
    if (!api().loaded) return kNoService;
    std::vector<SCARD_READERSTATE> states(readers.size());
    for (size_t i = 0; i < readers.size(); ++i) {
      states[i] = SCARD_READERSTATE{};
      states[i].szReader = readers[i].name.c_str();
      states[i].dwCurrentState = readers[i].currentState;
    }
    const DWORD wait = timeout == 0xFFFFFFFFu ? INFINITE : timeout;
    const LONG rv = api().statusChange(static_cast<SCARDCONTEXT>(context), wait, states.data(),
                                       static_cast<DWORD>(states.size()));
    // pcsc-lite answers a reader that is gone with success and the unknown state, or with
    // an unknown reader when it went before the call.
    if (result(rv) == kUnknownReader) return kNoReaders;
    if (rv != SCARD_S_SUCCESS) return result(rv);
    for (size_t i = 0; i < readers.size(); ++i) {
      const SCARD_READERSTATE& s = states[i];
      readers[i].eventState = static_cast<uint32_t>(s.dwEventState);
      const DWORD n = s.cbAtr <= MAX_ATR_SIZE ? s.cbAtr : MAX_ATR_SIZE;
      readers[i].atr.assign(s.rgbAtr, s.rgbAtr + n);
    }
    for (const SCARD_READERSTATE& s : states)
      if (s.dwEventState & SCARD_STATE_UNKNOWN) return kNoReaders;
    return 0;
  }
  int32_t transmit(uint64_t card, uint32_t protocol, const uint8_t* apdu, size_t length,
                   uint8_t* reply, size_t capacity, size_t* replyLength) override {
    if (!api().loaded) return kNoService;
    if (protocol != SCARD_PROTOCOL_T0 && protocol != SCARD_PROTOCOL_T1) {
      // The header may carry the connection's protocol mask; send with the active protocol.
      std::string reader;
      std::vector<uint8_t> atr;
      uint32_t state = 0;
      const int32_t rv = status(card, reader, &state, &protocol, atr);
      if (rv != 0) return rv;
      if (protocol != SCARD_PROTOCOL_T0 && protocol != SCARD_PROTOCOL_T1) return kInvalidParameter;
    }
    SCARD_IO_REQUEST pci{protocol, sizeof(SCARD_IO_REQUEST)};
    DWORD received = static_cast<DWORD>(capacity);
    const LONG rv = api().transmit(static_cast<SCARDHANDLE>(card), &pci, apdu,
                                   static_cast<DWORD>(length), nullptr, reply, &received);
    if (rv == SCARD_S_SUCCESS) *replyLength = static_cast<size_t>(received);
    return result(rv);
  }
};

}  // namespace

Backend& pcscLite() {
  // Never destroyed: a monitor thread may still release its context while the process exits.
  alignas(PcscLite) static unsigned char storage[sizeof(PcscLite)];
  static PcscLite* const backend = ::new (storage) PcscLite();
  return *backend;
}

}  // namespace zph::platform::scard
