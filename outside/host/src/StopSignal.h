// SIGINT and SIGTERM for the demo: the handler only writes the signal's number to a pipe
// (a self-pipe); the demo's waits watch that pipe and do the ending on the main thread.
#pragma once

#include <string>

namespace zph::host {

class StopSignal {
 public:
  // Installs the handlers (without SA_RESTART, so a blocking read returns EINTR).
  StopSignal();
  // Restores the handlers there were.
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // The signal that came, or 0.
  static int received();
  // Sleeps up to ms; true when a signal came (at once if one came before).
  static bool wait(int ms);
  // "SIGINT", "SIGTERM".
  static std::string name(int number);
};

}  // namespace zph::host
