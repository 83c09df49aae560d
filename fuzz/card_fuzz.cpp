// Feeds arbitrary bytes to the card simulator: as a card-description file, whose card then
// answers the commands a token sends (files, PIN, key choice, decipher, short and extended
// forms); as the key file or the inline DER of a "key" line; or as the frames a reader sends
// (a 16-bit big-endian length, then the APDU) to a committed or made card. The first byte
// picks the reader: odd for frames, its higher bits the card (the PKCS #15 card, a card of
// the older generation, one of the newer, both with a PIN and a key); even for a description
// (bit 1 clear) or a key (bit 1 set). Every reply ends in a status word.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "CardDescription.h"
#include "CardMaker.h"
#include "CardSimulator.h"
#include "FuzzInput.h"

using zph::cards::Bytes;
using zph::cards::CardDescription;
using zph::cards::CardGeneration;
using zph::cards::CardSimulator;

namespace {

Bytes answer(CardSimulator& card, const Bytes& apdu) {
  Bytes reply = card.command(apdu);
  if (reply.size() < 2) std::abort();
  return reply;
}

uint16_t statusOf(const Bytes& reply) {
  return static_cast<uint16_t>(reply[reply.size() - 2] << 8 | reply[reply.size() - 1]);
}

// The folder the descriptions' file names are read from: it holds the key file of the key
// form, written anew for each input.
const std::string& folder() {
  static const std::string path = [] {
    zph_fuzz::makeRoot();
    return std::string(std::getenv("ZPH_ROOT"));
  }();
  return path;
}

std::string hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// The commands a token sends, each generation's forms: what the card answers is not checked
// here beyond its status word, only that every answer is one.
void drive(CardSimulator& card, const CardDescription& description) {
  card.powerOn();
  answer(card, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00});
  answer(card, {0x00, 0xA4, 0x04, 0x00, 0x0C, 0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53,
                0x2D, 0x31, 0x35});
  answer(card, {0x00, 0xA4, 0x08, 0x00, 0x04, 0x50, 0x15, 0x45, 0x41});
  answer(card, {0x00, 0xB0, 0x00, 0x00, 0x00});
  answer(card, {0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00});  // extended Le 65536
  answer(card, {0x00, 0xC0, 0x00, 0x00, 0x00});
  answer(card, {0x00, 0xCA, 0x01, 0x82, 0x00});
  answer(card, {0x00, 0x20, 0x00, 0x01});  // the PIN's state
  Bytes verify{0x00, 0x20, 0x00, 0x01, static_cast<uint8_t>(description.pin.size())};
  verify.insert(verify.end(), description.pin.begin(), description.pin.end());
  if (description.hasPin) answer(card, verify);
  answer(card, {0x00, 0x20, 0x00, 0x01, 0x04, '0', '0', '0', '0'});
  if (description.hasPin) answer(card, verify);
  for (const uint8_t p1 : {0x01, 0x41}) {
    for (const zph::cards::CardKey& key : description.keys) {
      const uint8_t tag = p1 == 0x41 ? 0x84 : 0x83;
      if (statusOf(answer(card, {0x00, 0x22, p1, 0xB8, 0x03, tag, 0x01, key.reference})) != 0x9000)
        continue;
      // A block of zeros deciphers under any key; the short form for 128-byte moduli, the
      // extended form for the others.
      Bytes shortForm{0x00, 0x2A, 0x80, 0x86, 0x81, 0x00};
      shortForm.resize(shortForm.size() + 128, 0);
      shortForm.push_back(0x00);
      answer(card, shortForm);
      for (const size_t size : {128, 192, 256}) {
        Bytes extended{0x00,
                       0x2A,
                       0x80,
                       0x86,
                       0x00,
                       static_cast<uint8_t>((size + 1) >> 8),
                       static_cast<uint8_t>(size + 1),
                       0x00};
        extended.resize(extended.size() + size, 0);
        extended.insert(extended.end(), {0x00, 0x00});
        answer(card, extended);
      }
    }
  }
  Bytes change{0x00, 0x24, 0x00, 0x01, static_cast<uint8_t>(description.pin.size() + 4)};
  change.insert(change.end(), description.pin.begin(), description.pin.end());
  change.insert(change.end(), {'4', '3', '2', '1'});
  if (description.hasPin && description.pin.size() <= 251) answer(card, change);
  answer(card, {0x00, 0x24, 0x00, 0x01, 0x02, '0', '0'});
  card.events();
}

// A description the parser takes writes out as text that reads back to the same card.
void description(const std::string& text) {
  CardDescription parsed;
  std::string error;
  if (!CardDescription::parse(text, parsed, error, folder())) return;
  const std::string written = parsed.text();
  CardDescription again;
  if (!CardDescription::parse(written, again, error) || again.text() != written) std::abort();
  CardSimulator card(parsed);
  drive(card, parsed);
}

// The bytes as the key file of a "key ... pem" line and as the hex of a "key ... der" line.
void key(const uint8_t* data, size_t size) {
  const std::string path = folder() + "/card.key";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::string head = "atr 3B 00\npin 1234 tries 3\n";
  description(head + "key 82 pem card.key\n");
  description(head + "generation newer\nkey 05 der " + hex(data, size) + "\n");
}

const CardDescription& madeCard(CardGeneration generation) {
  static const CardDescription older = [] {
    zph::cards::CardMaker maker(CardGeneration::Older);
    maker.addUser(zph::cards::CardUser{});
    return maker.description();
  }();
  static const CardDescription newer = [] {
    zph::cards::CardMaker maker(CardGeneration::Newer);
    zph::cards::CardUser user;
    user.keyReference = 0x05;
    maker.addUser(user);
    return maker.description();
  }();
  return generation == CardGeneration::Newer ? newer : older;
}

void frames(const CardDescription& description, const uint8_t* data, size_t size) {
  CardSimulator card(description);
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder();
  madeCard(CardGeneration::Older);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    static const CardDescription pkcs15 = [] {
      CardDescription d;
      std::string error;
      if (!CardDescription::load(ZPH_FUZZ_CARD, d, error)) std::abort();
      return d;
    }();
    switch ((data[0] >> 1) % 3) {
      case 0:
        frames(pkcs15, data + 1, size - 1);
        break;
      case 1:
        frames(madeCard(CardGeneration::Older), data + 1, size - 1);
        break;
      default:
        frames(madeCard(CardGeneration::Newer), data + 1, size - 1);
        break;
    }
  } else if (data[0] & 2) {
    key(data + 1, size - 1);
  } else {
    description(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  }
  return 0;
}
