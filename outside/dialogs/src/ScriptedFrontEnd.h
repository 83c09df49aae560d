// Answers read from a file under the root (the setting "dialogs.script", by default
// "dialogs/answers.txt"). Blocks, used in order for each dialog name:
//
//   dialog Authenticate      the operation's name
//   call 0                   what the call answers (default: 1 for message calls, else 0)
//   done 0                   the value reported through Done (default 1, cancelled)
//   int Credential 1         SetInt before Done
//   text Password abc def    SetString before Done (the rest of the line, UTF-8)
//   never                    never ends by itself: only CloseRunningDialogs ends it
//   hold Local\name          the call itself does not return, and its dialog does not start,
//                            until the named event is set (a library slow to show a dialog)
//   repeat                   used again for every later call once the others are used up
//   end
//
// A call with no block left is answered as cancelled (Done 1, no values).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FrontEnd.h"
#include "SecretText.h"

namespace vyr::zph::ui {

struct ScriptAnswer {
  std::optional<int> call;
  int done = 1;
  bool never = false;
  bool repeat = false;
  std::string hold;  // name of the event that releases the call; empty: not held
  std::vector<std::pair<std::string, int>> ints;
  std::vector<std::pair<std::string, SecretText>> texts;  // may be passwords
};

class ScriptedFrontEnd : public FrontEnd {
 public:
  explicit ScriptedFrontEnd(const std::string& path);
  int prepare(DialogRequest& request) override;
  std::optional<DialogOutcome> run(const DialogRequest& request, const CloseSignal& close) override;
  const char* name() const override { return "script"; }

  // Parses the script text; throws std::runtime_error naming the line of a malformed one.
  static std::map<std::string, std::vector<ScriptAnswer>> parse(const SecretText& text);

 private:
  // Picks the call's answer in script order; under m_mutex.
  const ScriptAnswer* plan(DialogRequest& request);
  static void waitReleased(const std::string& eventName);

  std::mutex m_mutex;
  std::map<std::string, std::vector<ScriptAnswer>> m_answers;
  std::map<std::string, std::size_t> m_used;
  std::vector<const ScriptAnswer*> m_plans;
};

}  // namespace vyr::zph::ui
