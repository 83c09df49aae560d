// One call that reached the library, as the front ends see it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "SecretText.h"
#include "dialogs/UIinterface.h"

namespace vyr::zph::ui {

struct DialogRequest {
  std::string kind;  // the operation's name
  unsigned index = 0;
  UiCallback* callback = nullptr;
  // The arguments in order, UTF-8, as the journal shows them.
  std::vector<std::pair<std::string, std::string>> args;
  uint32_t credentialFlags = 0;
  int credential = 0;  // preselected or being changed
  int plan = -1;       // the front end's own note

  std::string arg(const std::string& name) const;
  int intArg(const std::string& name) const;
  std::string journalLine() const;
};

// What a dialog reports when it ends: values stored through the callback, then Done.
struct DialogOutcome {
  std::vector<std::pair<std::u16string, int>> ints;
  std::vector<std::pair<std::u16string, SecretText16>> texts;  // may be passwords
  int done = 1;
};

}  // namespace vyr::zph::ui
