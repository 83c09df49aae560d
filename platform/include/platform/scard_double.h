// An in-process reader double behind the winscard calls, for tests that run without the
// smart-card service. It keeps the service's contract: handles go stale when their card is
// pulled, a card reset by another application is reported once per handle, SCardCancel ends
// only a wait in progress, and a watched reader that is unplugged ends the wait with
// SCARD_E_NO_READERS_AVAILABLE.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace zph::platform::scard_double {

using Bytes = std::vector<uint8_t>;
// Answers one command APDU with the reply bytes, status word included.
using Responder = std::function<Bytes(const Bytes& apdu)>;

struct Counts {
  int connects = 0;
  int disconnects = 0;
  int reconnects = 0;
  int resets = 0;
  int transactionsBegun = 0;
  int transactionsEnded = 0;
};

// From install on the winscard calls answer from the double (no readers at first) until
// uninstall, which forgets every reader, context and handle.
ZPH_PLATFORM_API void install();
ZPH_PLATFORM_API void uninstall();

ZPH_PLATFORM_API void plugReader(const std::u16string& name);
ZPH_PLATFORM_API void unplugReader(const std::u16string& name);
// protocol: SCARD_PROTOCOL_T0 or SCARD_PROTOCOL_T1.
ZPH_PLATFORM_API void insertCard(const std::u16string& reader, const Bytes& atr, DWORD protocol,
                                 Responder respond);
ZPH_PLATFORM_API void removeCard(const std::u16string& reader);
// Another application resets the card: every handle but none of ours learns it once.
ZPH_PLATFORM_API void resetCard(const std::u16string& reader);
// The next call of that name ("connect", "begin", "status", "transmit", "reconnect",
// "establish", "list", "statusChange") answers result instead of doing its work.
ZPH_PLATFORM_API void failNext(const std::string& call, LONG result);

ZPH_PLATFORM_API Counts counts(const std::u16string& reader);
// Command APDUs as the card received them.
ZPH_PLATFORM_API std::vector<Bytes> sentApdus(const std::u16string& reader);
ZPH_PLATFORM_API int liveContexts();
// Threads blocked in a status-change wait right now.
ZPH_PLATFORM_API int waiters();
// Status-change waits that have returned a change so far.
ZPH_PLATFORM_API int changesReported();
// SCardCancel calls so far.
ZPH_PLATFORM_API int cancelCalls();
// Runs hook on the thread of the next status-change wait, before the wait takes note of the
// cancels already made: a test can hold a waiter in the gap where a cancel is lost.
ZPH_PLATFORM_API void beforeNextWait(std::function<void()> hook);

}  // namespace zph::platform::scard_double
