#include "DemoCommand.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "AuditLog.h"
#include "ChildProcess.h"
#include "DemoPassword.h"
#include "DemoWorld.h"
#include "HostScenario.h"
#include "HostText.h"
#include "ProviderSession.h"
#include "StepPrinter.h"

namespace zph::host {

namespace {

constexpr int kScriptedWaitMs = 60000;
constexpr int kTerminalWaitMs = 300000;
// The screen-lock time-out is whole minutes; the vault's locked-access time cuts it short.
constexpr int kLockMinutes = 1;
constexpr int kLockedAccessMs = 2000;

void on_stop_signal(int number) {
  ChildProcess::terminate_all_from_signal();
  signal(number, SIG_DFL);
  raise(number);
}

int usage() {
  std::cerr << "usage: zph-host demo [--answers FILE] [--scenario FILE] [--keep-root]\n";
  return 2;
}

}  // namespace

std::string DemoCommand::scenario(const std::string& key_id, size_t key_count, int limit_ms) {
  const std::string count = std::to_string(key_count);
  const std::string limit = std::to_string(limit_ms);
  return "start --system\n"
         "start\n"
         "notify <notification type=\"user_logon\"/>\n"
         "get_information <constraints><keys><key id=\"" +
         key_id +
         "\"/></keys></constraints>\n"
         "keys_in_vault " +
         count + " " + limit +
         "\n"
         "vault\n"
         "notify <notification type=\"screen_lock\"/>\n"
         "keys_in_vault 0 " +
         std::to_string(kLockMinutes * 60000 + 30000) +
         "\n"
         "notify <notification type=\"screen_unlock\"/>\n"
         // Unlocking alone brings no keys back: the user logs on again.
         "notify <notification type=\"user_logon\"/>\n"
         "get_information <constraints><keys><key id=\"" +
         key_id +
         "\"/></keys></constraints>\n"
         "keys_in_vault " +
         count + " " + limit +
         "\n"
         "notify <notification type=\"user_logoff\"/>\n"
         "keys_in_vault 0 " +
         limit + "\n";
}

int DemoCommand::run(const std::vector<std::string>& arguments, std::ostream& out) {
  DemoOptions options;
  std::string scenario_file;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--answers" && i + 1 < arguments.size()) {
      options.answers = arguments[++i];
    } else if (arguments[i] == "--scenario" && i + 1 < arguments.size()) {
      scenario_file = arguments[++i];
    } else if (arguments[i] == "--keep-root") {
      options.keep_root = true;
    } else {
      return usage();
    }
  }
  options.policy.lock_minutes = kLockMinutes;
  options.locked_access_ms = kLockedAccessMs;
  const bool terminal = options.answers.empty();
  std::string scenario_text;
  if (!scenario_file.empty()) {
    std::ifstream file(scenario_file);
    std::stringstream text;
    text << file.rdbuf();
    if (!file) {
      std::cerr << "zph-host demo: cannot read " << scenario_file << "\n";
      return 2;
    }
    scenario_text = text.str();
  }
  signal(SIGINT, on_stop_signal);
  signal(SIGTERM, on_stop_signal);
  signal(SIGHUP, on_stop_signal);

  StepPrinter print(out);
  std::string message;
  const bool have_password =
      terminal ? DemoPassword::from_terminal(options.password, message)
               : DemoPassword::from_answers(options.answers, options.password, message);
  if (!print.step("the demo user's password", have_password,
                  have_password ? (terminal ? "chosen on the terminal" : "from " + options.answers)
                                : message))
    return 1;

  int status = 1;
  {
    DemoWorld world(ProviderSession::executable_folder());
    const bool made = world.make(options, print);
    wipe(options.password);
    if (made) {
      if (scenario_text.empty())
        scenario_text =
            scenario(world.setup().user().key_ids.front(), world.setup().user().key_ids.size(),
                     terminal ? kTerminalWaitMs : kScriptedWaitMs);
      out << "demo: the provider's road (each step, then what it answered):" << std::endl;
      std::istringstream steps(scenario_text);
      bool road = false;
      {
        // Ended before the daemons, as the core ends before the drivers.
        HostScenario provider(operations_);
        road = provider.run(steps, out, true) == 0;
      }
      print.step("the provider's road", road,
                 road ? "every step gave what it should"
                      : "the step above did not give what the demo needs; the provider's road "
                        "(finding the user, authenticating, loading keys) is not complete in "
                        "this build");
      status = road ? 0 : 1;
      if (!road) {
        // What the provider got to, so the missing piece can be told apart.
        std::string calls;
        HostScenario::dialog_calls(calls);
        const std::vector<std::string> audit = AuditLog::lines();
        out << "demo: what reached the stand-ins: " << calls << " audit events: " << audit.size()
            << (audit.empty() ? "" : " (last: " + audit.back() + ")") << std::endl;
      }
    }
    world.stop(print);
    if (options.keep_root) print.step("root kept", true, world.root());
  }
  out << (status == 0 ? "demo: passed" : "demo: FAILED") << std::endl;
  return status;
}

}  // namespace zph::host
