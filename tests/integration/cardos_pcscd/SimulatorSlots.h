// The card simulator behind the token tests' CardSlot, two ways: on the in-process reader
// double (CardSimulator::handler()), and in the first virtual reader of the real pcscd, the
// tokens reaching it through ReaderPcsc as in production.
#pragma once

#include <memory>

#include "CardDescription.h"
#include "CardOsFixture.h"

namespace cardos_test {

enum class SlotKind { Simulator, Pcscd };

const char* slotName(SlotKind kind);

// The simulator's description of a scripted card. A card the simulator cannot play (file
// control information of its own, a version reply with another status word) is a test
// failure, reported here.
zph::cards::CardDescription describe(const CardSpec& card);

std::unique_ptr<CardSlot> simulatorSlot(SlotKind kind);

}  // namespace cardos_test
