// Writes a card for the demo or a manual test: its description (keys inline) for zph-card and
// the CA certificate that signed the users' certificates, as PEM.
//   zph-card-maker older|newer <folder> [bits ...]   one user per size given (default 2048)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CardMaker.h"

int main(int argc, char** argv) {
  const std::string kind = argc >= 3 ? argv[1] : "";
  if (kind != "older" && kind != "newer") {
    std::fprintf(stderr, "usage: zph-card-maker older|newer <folder> [bits ...]\n");
    return 2;
  }
  const std::string folder = argv[2];
  try {
    zph::cards::CardMaker maker(kind == "newer" ? zph::cards::CardGeneration::Newer
                                                : zph::cards::CardGeneration::Older);
    std::vector<int> sizes;
    for (int i = 3; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes.push_back(2048);
    for (size_t i = 0; i < sizes.size(); ++i) {
      zph::cards::CardUser user;
      user.bits = sizes[i];
      user.commonName = "Card User " + std::to_string(i + 1);
      user.email = "card.user" + std::to_string(i + 1) + "@example.test";
      user.keyReference = static_cast<uint8_t>(0x82 + i);
      maker.addUser(user);
    }
    zph::test::writeFile(folder + "/card.card", maker.description().text());
    zph::test::writeFile(folder + "/ca.pem", maker.ca().pem());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zph-card-maker: %s\n", e.what());
    return 1;
  }
  std::printf("%s/card.card (PIN 1234), %s/ca.pem\n", folder.c_str(), folder.c_str());
  return 0;
}
