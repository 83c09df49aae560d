// The reader exception for a failed smart-card service call.
#pragma once

#include "platform/win32.h"

namespace vyr::zph::auth {

// Does nothing for 0; raises the mapped reader exception (9700-9709) for any other result.
void raiseReaderResult(LONG result, const char* file, int line);

}  // namespace vyr::zph::auth
