// A program the host started and ends by its process id: SIGTERM, a bounded wait on its
// pidfd, then SIGKILL. A child also ends when its starter dies (PR_SET_PDEATHSIG), so a
// killed host leaves no daemon behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zph::host {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // stops the child
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program with arguments; with capture_output its standard output is readable
  // through read_line. False with message on failure.
  bool start(const std::string& program, const std::vector<std::string>& arguments,
             bool capture_output, std::string& message);
  // One line of the child's output, waiting at most timeout_ms; false at end or time-out.
  bool read_line(std::string& line, int timeout_ms);
  // True while the child runs (reaps it when it has ended).
  bool running();
  // Waits at most timeout_ms for the child to end; true when it has.
  bool wait_exit(int timeout_ms);
  // Readable once the child has ended (a pidfd), or -1.
  int exit_fd() const { return exit_fd_; }
  // Ends the child; answers how it ended ("exited 0", "ended by signal 15").
  std::string stop();
  pid_t pid() const { return pid_; }

  // Runs a program to its end: its exit status (or -1), its output and standard error
  // together in output. input is written to its standard input (then closed).
  static int run(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& input, std::string& output);

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
  int exit_fd_ = -1;
  std::string pending_;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace zph::host
