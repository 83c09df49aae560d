// The library's own texts for the message ids its callers pass, read through the platform's
// resource functions from its string-table file beside it ("zphdialogs_messages.dll").
#pragma once

#include <string>

#include "dialogs/UIinterface.h"

namespace vyr::zph::ui {

// The text of the id in the user interface language (English when that has none), with %d
// replaced by value; an id without a text says so with its number.
ZPH_DIALOGS_API std::string messageText(unsigned id, int value = 0);

}  // namespace vyr::zph::ui
