// A simulated card as a text file describes it: its answer to reset, its dedicated files
// (optionally with an application identifier) and its elementary files with their contents.
//
//   # comment
//   atr 3B D2 18 00 81 31 FE 58 C9 01 14
//   chunk 128                      longest response data in one reply; the rest behind 61xx
//   df 3F00                        a dedicated file, by its path of file ids from the MF
//   df 3F00/5015 aid A000000063504B43532D3135
//   ef 3F00/5015/4401 3003020100   an elementary file and its bytes
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zph::cards {

using Bytes = std::vector<uint8_t>;

struct CardFile {
  std::vector<uint16_t> path;  // file ids from the MF, the MF's own id first
  bool dedicated = false;
  Bytes aid;      // dedicated files only; empty when none
  Bytes content;  // elementary files only
};

struct CardDescription {
  Bytes atr;
  size_t chunk = 256;
  std::vector<CardFile> files;

  // False with a message naming the line for a malformed description.
  static bool parse(const std::string& text, CardDescription& out, std::string& error);
  static bool load(const std::string& path, CardDescription& out, std::string& error);
};

// Hex digits, spaces allowed between bytes; false for an odd digit count or another character.
bool parseHex(const std::string& text, Bytes& out);

}  // namespace zph::cards
