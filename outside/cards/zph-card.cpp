// Puts a described card into a virtual reader slot until stdin closes or a signal comes:
//   zph-card <description file> [slot]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "VirtualCard.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: zph-card <description file> [slot]\n");
    return 2;
  }
  zph::cards::CardDescription description;
  std::string error;
  if (!zph::cards::CardDescription::load(argv[1], description, error)) {
    std::fprintf(stderr, "zph-card: %s\n", error.c_str());
    return 1;
  }
  const int slot = argc == 3 ? std::atoi(argv[2]) : 0;
  zph::cards::VirtualCard card(description);
  if (!card.insert(static_cast<uint16_t>(zph::cards::kVpcdPort + slot), error)) {
    std::fprintf(stderr, "zph-card: %s\n", error.c_str());
    return 1;
  }
  std::signal(SIGINT, [](int) {});
  std::signal(SIGTERM, [](int) {});
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  card.remove();
  return 0;
}
