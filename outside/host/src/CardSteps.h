// The scenario steps that put simulated cards into the virtual readers of the real pcscd:
//   card_make <name> [pin=PIN] [tries=N] [newer]
//                                 a card for the demo user (older generation unless newer;
//                                 PIN 1234, 3 tries unless given) in <root>/cards: <name>.card,
//                                 its user certificate <name>.pem and its CA <name>-ca.pem
//   card_trust <name>             the card's CA into the root's Root stores (user and machine)
//   card_insert <name> [slot]     the card into the slot (0 unless given), once pcscd sees it;
//                                 a card inserted before in this process comes back with the
//                                 state it had (a changed PIN, the tries used)
//   card_remove [slot]            the slot's card pulled, once pcscd sees the slot empty
// The PIN is never echoed. Cards are held by the process: they are pulled when it ends.
#pragma once

#include <string>

namespace zph::host {

class CardSteps {
 public:
  static bool handles(const std::string& command);
  static bool run(const std::string& command, const std::string& argument, std::string& output);
  // Pulls every card this process holds.
  static void remove_all();
  // card_make's work: the card files under the root; message says what was made or why not.
  static bool make_card(const std::string& name, const std::string& pin, int tries, bool newer,
                        std::string& message);

 private:
  static bool make(const std::string& argument, std::string& output);
  static bool trust(const std::string& argument, std::string& output);
  static bool insert(const std::string& argument, std::string& output);
  static bool remove(const std::string& argument, std::string& output);
};

}  // namespace zph::host
