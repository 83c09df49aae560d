/*
 * Brings up the demo's surroundings in a fixed order and takes them down again. make() creates the
 * root, puts the module, settings and policies in place, starts the two daemons and then
 * provisions the user, so neither daemon starts before the settings steps have succeeded.
 * start_vault() and start_server() wait until their daemon is ready and explain the outcome in
 * message, which make() hands to the printer. stop() prints how each daemon ended, while the
 * destructor ends them without a printed step.
 */
#include "DemoWorld.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/settings.h"

namespace zph::host {

namespace {

constexpr int kDaemonReadyMs = 10000;

}  // namespace

DemoWorld::DemoWorld(const std::string& tools)
    : tools_(tools), setup_(tools, DemoSetup::demo_user()) {}

// Covers the paths on which stop() was not called, such as a make() that failed halfway. The body
// runs before the members are destroyed, so the daemons are stopped while root_ still exists.
DemoWorld::~DemoWorld() {
  server_.stop();
  vault_.stop();
}

bool DemoWorld::make(const DemoOptions& options, StepPrinter& print) {
  std::string message;
  if (!print.step("fresh root", root_.make(message), message)) return false;
  if (options.keep_root) root_.keep();
  const bool terminal = options.answers.empty();
  // The && chain ends at the first failing step, and the steps after it are neither run nor
  // printed. Without options.smartcard the last term is true and no card step appears.
  return print.step("crypto module", setup_.install_crypto_module(message), message) &&
         print.step("credential settings", setup_.write_credential_settings(message), message) &&
         print.step("policies", setup_.write_policies(options.policy, message), message) &&
         print.step("platform settings",
                    setup_.write_platform_settings(terminal, options.answers, message), message) &&
         print.step("zph-vaultd", start_vault(options, message), message) &&
         print.step("zph-serverd", start_server(message), message) &&
         print.step("provision the demo user",
                    setup_.provision(setup_.user(), options.password, message), message) &&
         (!options.smartcard ||
          print.step("the demo user's card", setup_.provision_card(options.pin, message), message));
}

void DemoWorld::stop(StepPrinter& print) {
  for (auto [name, daemon] :
       {std::pair<const char*, ChildProcess*>{"zph-serverd", &server_}, {"zph-vaultd", &vault_}}) {
    // A daemon without a process id gets no step, so a world whose make() failed early prints no
    // stop for it.
    if (daemon->pid() <= 0) continue;
    const std::string what =
        std::string("stop ") + name + " (pid " + std::to_string(daemon->pid()) + ")";
    print.step(what, true, daemon->stop());
  }
}

// Ready once zph-vaultd has written its pid file beside the device socket: the folder is
// watched (inotify) together with the daemon's end.
bool DemoWorld::start_vault(const DemoOptions& options, std::string& message) {
  const std::string folder = platform::root_subdir("devices");
  // The watch is set before the daemon starts, so a pid file written at once still leaves an
  // event. IN_NONBLOCK lets the draining loop below end once nothing is left to read.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    if (watch >= 0) close(watch);
    message = std::string("the devices folder cannot be watched: ") + std::strerror(errno);
    return false;
  }
  const std::string pid_file = folder + "/VyrQOLMV.pid";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kDaemonReadyMs);
  bool ready = false;
  bool ended = false;
  std::vector<std::string> arguments = {"--foreground", "--locked-access-ms",
                                        std::to_string(options.locked_access_ms)};
  if (options.vault_test_controls) arguments.push_back("--test-controls");
  if (vault_.start(tools_ + "/zph-vaultd", arguments, false, message)) {
    for (;;) {
      if (access(pid_file.c_str(), R_OK) == 0) {
        ready = true;
        break;
      }
      if (!vault_.running()) {
        ended = true;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd events[2] = {{watch, POLLIN, 0}, {vault_.exit_fd(), POLLIN, 0}};
      // Without an exit descriptor only the first entry is polled. The result is not needed: after
      // an event, a timeout or a signal the loop checks the file, the daemon and the remaining
      // time again.
      poll(events, vault_.exit_fd() >= 0 ? 2 : 1, static_cast<int>(left));
      // The events only wake the loop; the file itself is looked at above.
      char drained[4096];
      while (read(watch, drained, sizeof drained) > 0) {
      }
    }
  } else {
    close(watch);
    return false;
  }
  close(watch);
  if (ready) {
    message = "pid " + std::to_string(vault_.pid()) + ", a locked user's keys stay " +
              std::to_string(options.locked_access_ms) + " ms";
  } else if (ended) {
    message = "zph-vaultd " + vault_.stop() + " before it served the device";
  } else {
    // On a timeout the child may still run; it is left to stop() or the destructor.
    message =
        "zph-vaultd did not serve the device within " + std::to_string(kDaemonReadyMs) + " ms";
  }
  return ready;
}

bool DemoWorld::start_server(std::string& message) {
  if (!server_.start(tools_ + "/zph-serverd", {}, true, message)) return false;
  std::string line;
  // The first line read must be exactly "ready" within the limit; otherwise the daemon is stopped
  // and the way it ended completes the message.
  if (server_.read_line(line, kDaemonReadyMs) && line == "ready") {
    message = "pid " + std::to_string(server_.pid());
    return true;
  }
  message = "zph-serverd did not report ready: " + server_.stop();
  return false;
}

}  // namespace zph::host
