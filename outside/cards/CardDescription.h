// A simulated card as a text file describes it: its answer to reset, its dedicated files
// (optionally with an application identifier), its elementary files with their contents, and
// for a card with an operating system its generation, PIN and private keys.
//
//   # comment
//   atr 3B D2 18 00 81 31 FE 58 C9 01 14
//   chunk 128                      longest response data in one reply; the rest behind 61xx
//   generation older               older (the default) or newer: the layout of the control
//                                  information, the key commands and decipher's answer
//   descriptor 01                  the file descriptor of elementary files (1 or 2 bytes)
//   version 6A88                   GET DATA 01 82: 6A88 (no such data) or "data <hex>"
//   version data C9 03 00
//   pin 1234 tries 3               the PIN's bytes as text (or "pin hex 31323334 tries 3")
//   key 82 pem user.key            an RSA private key at a card key reference: a PEM file
//   key 83 der 3082...             (relative to the description file) or inline DER
//   df 3F00                        a dedicated file, by its path of file ids from the MF
//   df 3F00/5015 aid A000000063504B43532D3135
//   ef 3F00/5015/4401 3003020100   an elementary file and its bytes
//   ef 3F00/5015/4541 file user.der  its bytes from a file (relative to the description file)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zph::cards {

using Bytes = std::vector<uint8_t>;

enum class CardGeneration { Older, Newer };

struct CardFile {
  std::vector<uint16_t> path;  // file ids from the MF, the MF's own id first
  bool dedicated = false;
  Bytes aid;      // dedicated files only; empty when none
  Bytes content;  // elementary files only
};

struct CardKey {
  uint8_t reference = 0;
  Bytes der;  // the private key, DER (PKCS #1 or PKCS #8)
};

struct CardDescription {
  Bytes atr;
  size_t chunk = 256;
  CardGeneration generation = CardGeneration::Older;
  Bytes descriptor{0x01};
  // GET DATA 01 82: its data when set, else the card answers 6A88.
  bool hasVersion = false;
  Bytes version;
  bool hasPin = false;
  Bytes pin;
  int pinTries = 3;
  std::vector<CardKey> keys;
  std::vector<CardFile> files;

  // Building a card in memory: paths as file ids from the MF, 3F00 first.
  CardDescription& addDf(std::vector<uint16_t> path, Bytes aid = {});
  CardDescription& addEf(std::vector<uint16_t> path, Bytes content);
  CardDescription& addKey(uint8_t reference, Bytes der);
  CardDescription& setPin(const std::string& text, int tries);

  // False with a message naming the line for a malformed description. Files named in it are
  // read relative to base (a folder; the current one when empty).
  static bool parse(const std::string& text, CardDescription& out, std::string& error,
                    const std::string& base = "");
  static bool load(const std::string& path, CardDescription& out, std::string& error);
  // The text form parse reads, keys and contents inline.
  std::string text() const;
};

// Hex digits, spaces allowed between bytes; false for an odd digit count or another character.
bool parseHex(const std::string& text, Bytes& out);

}  // namespace zph::cards
