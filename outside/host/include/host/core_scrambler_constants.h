// The two constants of the reversible text scrambler on the core-service call, shared by the
// core service and its clients: both sides must scramble and unscramble alike.
#pragma once

#include <cstdint>

namespace zph::core {

// Seed of the XOR chain.
inline constexpr uint16_t kScramblerSeed = 0x5A3C;
// Added to every packed unit. A packed unit is at most 0x7FFF before the offset, so any
// offset in 1..0x8000 keeps every unit nonzero: the reader finds the text's end by its zero.
inline constexpr uint16_t kScramblerOffset = 0x0123;
static_assert(kScramblerOffset >= 1 && kScramblerOffset <= 0x8000,
              "the offset must keep every scrambled unit nonzero");

}  // namespace zph::core
