// Feeds arbitrary bytes to the card simulator: as a card-description file, whose card then
// answers a few commands, or as the frames a reader sends (a 16-bit big-endian length, then
// the APDU) to the committed PKCS #15 card. The first byte picks the reader. Every reply
// ends in a status word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CardDescription.h"
#include "CardSimulator.h"

using zph::cards::Bytes;
using zph::cards::CardDescription;
using zph::cards::CardSimulator;

namespace {

void answer(CardSimulator& card, const Bytes& apdu) {
  if (card.command(apdu).size() < 2) std::abort();
}

void description(const std::string& text) {
  CardDescription parsed;
  std::string error;
  if (!CardDescription::parse(text, parsed, error)) return;
  CardSimulator card(parsed);
  card.powerOn();
  answer(card, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00});
  answer(card, {0x00, 0xA4, 0x04, 0x00, 0x0C, 0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43,
                0x53, 0x2D, 0x31, 0x35});
  answer(card, {0x00, 0xB0, 0x00, 0x00, 0x00});
  answer(card, {0x00, 0xC0, 0x00, 0x00, 0x00});
}

void frames(const uint8_t* data, size_t size) {
  static const CardDescription pkcs15 = [] {
    CardDescription d;
    std::string error;
    if (!CardDescription::load(ZPH_FUZZ_CARD, d, error)) std::abort();
    return d;
  }();
  CardSimulator card(pkcs15);
  card.powerOn();
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    if (length > size - at) break;
    answer(card, Bytes(data + at, data + at + length));
    at += length;
  }
  card.events();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    frames(data + 1, size - 1);
  else
    description(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
