// The scenario step that changes the management server while the provider runs:
//   admin <args ...> [| <input>]  run zph-admin (beside zph-host, in this root) with the
//                                 words as arguments; the text after " | " goes to its
//                                 standard input, as a password would through a pipe
#pragma once

#include <string>

namespace zph::host {

class AdminStep {
 public:
  // False when zph-admin cannot be run or exits other than 0; output is what it said.
  static bool run(const std::string& argument, std::string& output);
};

}  // namespace zph::host
