// Waiting for pcscd to notice a card put into or taken out of a virtual reader. Header only:
// it talks to pcscd through the platform layer, which the users of this library link and the
// library itself does not.
#pragma once

#include <chrono>
#include <string>

#include "platform/winscard.h"

namespace zph::cards {

// Whether pcscd sees a card in the reader (present) or none, within limit (a watchdog for
// pcscd noticing the change, not a timing goal).
inline bool waitForCard(const std::u16string& reader, bool present, std::chrono::seconds limit) {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
    return false;
  SCARD_READERSTATEW state{};
  state.szReader = reader.c_str();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool reached = false;
  while (!reached && std::chrono::steady_clock::now() < deadline) {
    const LONG rv = SCardGetStatusChangeW(context, 200, &state, 1);
    if (rv == SCARD_S_SUCCESS) {
      reached = ((state.dwEventState & SCARD_STATE_PRESENT) != 0) == present;
      state.dwCurrentState = state.dwEventState;
    } else if (rv != SCARD_E_TIMEOUT) {
      break;
    }
  }
  SCardReleaseContext(context);
  return reached;
}

}  // namespace zph::cards
