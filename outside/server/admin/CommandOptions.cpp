/*
 * Sorts a command's words into valued options and bare flags in one pass from left to right,
 * stopping at the first word it cannot accept.
 */
#include "CommandOptions.h"

namespace zph::server {

bool CommandOptions::parse(const std::vector<std::string>& args,
                           const std::set<std::string>& with_value,
                           const std::set<std::string>& flags, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (values_.count(name) != 0 || flags_.count(name) != 0) {
      error = "option given twice: " + name;
      return false;
    }
    if (flags.count(name) != 0) {
      flags_.insert(name);
    } else if (with_value.count(name) != 0) {
      if (i + 1 == args.size()) {
        error = "option needs a value: " + name;
        return false;
      }
      // The next word is taken as the value whatever it looks like: "--name --flag" stores
      // "--flag" under "--name". The increment keeps the loop from reading that word again as an
      // option.
      values_[name] = args[++i];
    } else {
      error = "unknown option: " + name;
      return false;
    }
  }
  return true;
}

std::optional<std::string> CommandOptions::value(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zph::server
