// The demo's lines: each thing that happened, after the time since the demo began
// ("[  12.3 s] the vault holds 2 keys: ..."). Details (documents, result codes) are printed
// with --verbose, and otherwise kept for a failure report.
#pragma once

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace zph::host {

class StepPrinter {
 public:
  explicit StepPrinter(std::ostream& out, bool verbose = false)
      : out_(out), verbose_(verbose), started_(std::chrono::steady_clock::now()) {}

  // A line "what: detail" (or "what: FAILED: detail"); answers passed.
  bool step(const std::string& what, bool passed, const std::string& detail) {
    say(what + ": " + (passed ? "" : "FAILED: ") + detail);
    return passed;
  }
  void say(const std::string& text) { out_ << stamp() << " " << text << std::endl; }
  // Each line of text, indented; printed now when verbose, else kept.
  void detail(const std::string& text) {
    std::string line;
    for (char c : text) {
      if (c == '\r') continue;
      if (c == '\n') {
        keep(line);
        line.clear();
        continue;
      }
      line += c;
    }
    keep(line);
  }
  // The kept details, once, under a heading.
  void report_details() {
    if (kept_.empty()) return;
    out_ << "demo: failure report (documents and results so far):" << std::endl;
    for (const std::string& line : kept_) out_ << "    " << line << std::endl;
    kept_.clear();
  }
  double elapsed_s() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }
  bool verbose() const { return verbose_; }
  std::ostream& out() { return out_; }

 private:
  std::string stamp() const {
    char text[32];
    std::snprintf(text, sizeof text, "[%6.1f s]", elapsed_s());
    return text;
  }
  void keep(std::string line) {
    // A document's byte-order mark belongs to its bytes, not to a printed line.
    if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    if (line.empty()) return;
    if (verbose_) {
      out_ << "    " << line << std::endl;
    } else {
      kept_.push_back(line);
    }
  }

  std::ostream& out_;
  bool verbose_;
  std::chrono::steady_clock::time_point started_;
  std::vector<std::string> kept_;
};

}  // namespace zph::host
