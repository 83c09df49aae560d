// Numbered step lines of the demo: "demo: 3. what: detail" or "demo: 3. what: FAILED: detail".
#pragma once

#include <ostream>
#include <string>

namespace zph::host {

class StepPrinter {
 public:
  explicit StepPrinter(std::ostream& out) : out_(out) {}
  // Prints the step and answers passed.
  bool step(const std::string& what, bool passed, const std::string& detail) {
    out_ << "demo: " << ++number_ << ". " << what << ": " << (passed ? "" : "FAILED: ") << detail
         << std::endl;
    return passed;
  }
  std::ostream& out() { return out_; }

 private:
  std::ostream& out_;
  int number_ = 0;
};

}  // namespace zph::host
