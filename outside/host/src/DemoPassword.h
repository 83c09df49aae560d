// The demo user's password: the one the answers file gives the Authenticate dialog, or one
// the person at the terminal chooses (typed twice, not echoed).
#pragma once

#include <string>

namespace zph::host {

class DemoPassword {
 public:
  // The first "text Password" of a "dialog Authenticate" block; false with message when
  // there is none.
  static bool from_answers(const std::string& path, std::string& password, std::string& message);
  static bool from_terminal(std::string& password, std::string& message);
  // The first "text Password" of a "dialog Authenticate" block that answers with the card
  // ("int Credential 2"): the PIN the demo's card is made with.
  static bool pin_from_answers(const std::string& path, std::string& pin, std::string& message);
};

}  // namespace zph::host
