#include "AdminStep.h"

#include <sstream>
#include <vector>

#include "ChildProcess.h"
#include "HostText.h"
#include "ProviderSession.h"

namespace zph::host {

namespace {

constexpr char kInputMark[] = " | ";

}  // namespace

bool AdminStep::run(const std::string& argument, std::string& output) {
  const size_t mark = argument.find(kInputMark);
  const std::string words_text = argument.substr(0, mark);
  // The input may be a password: it is never echoed into the step's output.
  Wiped<std::string> input(
      mark == std::string::npos ? std::string() : argument.substr(mark + sizeof(kInputMark) - 1));
  std::istringstream words(words_text);
  std::vector<std::string> arguments;
  for (std::string word; words >> word;) arguments.push_back(word);
  if (arguments.empty()) {
    output = "admin: give zph-admin's command and arguments";
    return false;
  }
  std::string said;
  const int status = ChildProcess::run(ProviderSession::executable_folder() + "/zph-admin",
                                       arguments, input.get(), said);
  std::string line;
  for (char c : said) line += c == '\n' ? ' ' : c;
  output = "admin " + arguments.front() + ": " +
           (status == 0 ? "" : "FAILED (exit " + std::to_string(status) + "): ") + trimmed(line);
  return status == 0;
}

}  // namespace zph::host
