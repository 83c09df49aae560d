// A double of the dialog library for the bridge's failure paths. Every dialog call is
// recorded with its index and callback and answers at once as started; nothing ends on its
// own: the test reports each Done (with values) through the callback the call was given,
// whenever it likes, also after the call threw. CloseRunningDialogs ends every open call as
// cancelled, as the library does.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "dialogs/UIinterface.h"

namespace dialog_double {

// The next dialog call is recorded and its dialog left open, then the call throws
// std::runtime_error, as a library may fail after it has started the dialog.
void throwOnNextCall();

// Waits until count calls were made; false when they were not within the time.
bool waitForCalls(std::size_t count, std::chrono::milliseconds within);
std::size_t callCount();
// The operation name of a recorded call ("GetUsername", ...).
std::string kind(std::size_t call);

// Reports the end of a recorded call through its own callback: the ints and texts first,
// then Done with the value and the call's index.
void finish(std::size_t call, int value,
            const std::vector<std::pair<std::u16string, int>>& ints = {},
            const std::vector<std::pair<std::u16string, std::u16string>>& texts = {});

// Forgets every call and switch.
void reset();

}  // namespace dialog_double
