#include "DialogRequest.h"

#include <cstdlib>

namespace vyr::zph::ui {

std::string DialogRequest::arg(const std::string& name) const {
  for (const auto& [key, value] : args) {
    if (key == name) return value;
  }
  return {};
}

int DialogRequest::intArg(const std::string& name) const { return std::atoi(arg(name).c_str()); }

std::string DialogRequest::journalLine() const {
  std::string line = kind;
  for (const auto& [key, value] : args) line += " " + key + "=" + value;
  return line;
}

}  // namespace vyr::zph::ui
