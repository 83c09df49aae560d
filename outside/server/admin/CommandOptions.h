// The "--name value" and "--flag" options of one zph-admin command, checked against the
// options the command knows.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zph::server {

class CommandOptions {
 public:
  // args: the words after the command. False, with a reason in error, for an unknown option,
  // a value option without its value, a repeated option or a stray word.
  bool parse(const std::vector<std::string>& args, const std::set<std::string>& with_value,
             const std::set<std::string>& flags, std::string& error);

  std::optional<std::string> value(const std::string& name) const;
  bool flag(const std::string& name) const { return flags_.count(name) != 0; }

 private:
  std::map<std::string, std::string> values_;
  std::set<std::string> flags_;
};

}  // namespace zph::server
