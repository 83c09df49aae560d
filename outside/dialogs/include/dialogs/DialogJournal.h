// The stand-in's record of the calls that reached it, one line per call: the operation, then
// its arguments in order as name=value ("index=4 user=DOMAIN\bob credentials=0x3 ...").
// It outlives freeStatics so that a caller's tests can read it after the bridge has gone.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "dialogs/UIinterface.h"

namespace vyr::zph::ui::journal {

ZPH_DIALOGS_API std::vector<std::string> calls();
ZPH_DIALOGS_API void clear();
// Waits until at least count calls are recorded; false when the time ran out first.
ZPH_DIALOGS_API bool waitForCount(std::size_t count, unsigned milliseconds);

// How the dialogs ended, one line each, in the order they ended: "Answered Authenticate
// index=4 done=0 by=script Credential=1 Password=••••" (texts other than a user name as one
// dot a character, never their text), "Closed ShowError index=1 done=1" for a dialog ended
// by CloseRunningDialogs, and "Held Authenticate index=4 seconds=60" when a lock-out holds
// a dialog back.
ZPH_DIALOGS_API std::vector<std::string> outcomes();
ZPH_DIALOGS_API bool waitForOutcomes(std::size_t count, unsigned milliseconds);

// Calls and outcomes together in the order they happened, a call as "Called <call line>".
ZPH_DIALOGS_API std::vector<std::string> history();

}  // namespace vyr::zph::ui::journal
