// Runs a step that might block for ever in a forked child, so that a hang shows as a failure
// of the test instead of a suite that never ends.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace bounded_child {

struct Outcome {
  bool forked = false;
  bool ended = false;  // false: still blocked at the limit, and killed
  int status = 0;      // waitpid's status when ended
  bool exited_with(int code) const {
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == code;
  }
};

// The limit only tells a blocked child from a slow one; it is far above any run of the step.
template <typename Step>
Outcome run(Step step, std::chrono::seconds limit = std::chrono::seconds(30)) {
  Outcome outcome;
  const pid_t child = fork();
  if (child < 0) return outcome;
  outcome.forked = true;
  if (child == 0) _exit(step());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t done = waitpid(child, &outcome.status, WNOHANG);
    if (done == child) {
      outcome.ended = true;
      return outcome;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child, SIGKILL);
  waitpid(child, &outcome.status, 0);
  return outcome;
}

}  // namespace bounded_child
