// Waiting for pcscd to notice a card put into or taken out of a virtual reader.
#pragma once

#include <chrono>
#include <string>

#include "PcscdWait.h"

namespace readers_test {

// The tests' watchdog is 30 seconds unless a case says otherwise.
inline bool waitForCard(const std::u16string& reader, bool present,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
  return zph::cards::waitForCard(reader, present, limit);
}

}  // namespace readers_test
