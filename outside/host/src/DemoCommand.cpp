#include "DemoCommand.h"

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "AuditLog.h"
#include "ChildProcess.h"
#include "DemoPassword.h"
#include "DemoStory.h"
#include "DemoWorld.h"
#include "HostScenario.h"
#include "HostText.h"
#include "ProviderSession.h"
#include "StepPrinter.h"
#include "StopSignal.h"

namespace zph::host {

namespace {

constexpr int kScriptedWaitMs = 60000;
constexpr int kTerminalWaitMs = 300000;
// The screen-lock time-out is whole minutes; the vault's locked-access time cuts it short.
constexpr int kLockMinutes = 1;
constexpr int kLockedAccessMs = 2000;

std::string dots(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += "\u2022";
  return text;
}

int usage() {
  std::cerr << "usage: zph-host demo [--answers FILE] [--scenario FILE] [--keep-root] [--verbose]\n"
               "                     [--smartcard]\n";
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
  bool verbose = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--answers" && i + 1 < arguments.size()) {
      options.answers = arguments[++i];
    } else if (arguments[i] == "--scenario" && i + 1 < arguments.size()) {
      scenario_file = arguments[++i];
    } else if (arguments[i] == "--keep-root") {
      options.keep_root = true;
    } else if (arguments[i] == "--verbose") {
      verbose = true;
    } else if (arguments[i] == "--smartcard") {
      options.smartcard = true;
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
  // From here a SIGINT or SIGTERM ends the demo through its own waits.
  StopSignal stop;

  StepPrinter print(out, verbose);
  std::string message;
  const bool have_password =
      terminal ? DemoPassword::from_terminal(options.password, message)
               : DemoPassword::from_answers(options.answers, options.password, message);
  if (StopSignal::received() != 0) {
    wipe(options.password);
    print.say("interrupted by " + StopSignal::name(StopSignal::received()) +
              " before anything was started");
    return 128 + StopSignal::received();
  }
  // The card's PIN is the one the answers type; on a terminal the part is not offered.
  std::string smartcard_skipped;
  if (options.smartcard && terminal) {
    options.smartcard = false;
    smartcard_skipped =
        "on a terminal the demo has no PIN to make the card with (it runs with "
        "--answers)";
  } else if (!options.smartcard) {
    smartcard_skipped =
        "the demo was not given the readers of the smart-card service (pcscd needs root: "
        "scripts/demo starts it when run as root and passes --smartcard)";
  }
  if (options.smartcard) {
    const bool have_pin = DemoPassword::pin_from_answers(options.answers, options.pin, message);
    if (!print.step("the demo card's PIN", have_pin,
                    have_pin ? "from " + options.answers + " (" + dots(options.pin.size()) + ")"
                             : message)) {
      wipe(options.password);
      return 1;
    }
  }
  if (!print.step("the demo user's password", have_password,
                  have_password ? (terminal ? "chosen on the terminal"
                                            : "from " + options.answers + " (" +
                                                  dots(options.password.size()) + ")")
                                : message))
    return 1;

  int status = 1;
  bool interrupted = false;
  std::string root;
  {
    DemoWorld world(ProviderSession::executable_folder());
    const bool made = world.make(options, print);
    wipe(options.password);
    wipe(options.pin);
    root = world.root();
    interrupted = StopSignal::received() != 0;
    if (made && !interrupted) {
      bool passed = false;
      if (scenario_text.empty()) {
        DemoStory::Road road;
        road.key_id = world.setup().user().key_ids.front();
        road.key_name = world.setup().user().key_names.front();
        road.key_count = world.setup().user().key_ids.size();
        road.wait_ms = terminal ? kTerminalWaitMs : kScriptedWaitMs;
        road.lock_wait_ms = kLockMinutes * 60000 + 30000;
        road.smartcard = options.smartcard;
        road.smartcard_skipped = smartcard_skipped;
        // Ended before the daemons, as the core ends before the drivers.
        DemoStory story(operations_, print, road);
        const DemoStory::Result result = story.run();
        const bool dialog_open = story.dialog_open();
        story.end();
        print.say(std::string("the provider ended") +
                  (dialog_open ? " (its open sign-in dialog aborted)" : ""));
        passed = result == DemoStory::Result::kPassed;
        interrupted = result == DemoStory::Result::kInterrupted;
      } else {
        print.say("the steps of " + scenario_file + " (each step, then what it answered):");
        std::istringstream steps(scenario_text);
        {
          HostScenario provider(operations_);
          passed = provider.run(steps, out, true) == 0;
        }
        print.step("the steps of " + scenario_file, passed,
                   passed ? "every step gave what it should" : "the step above did not");
      }
      status = passed ? 0 : 1;
      if (!passed && !interrupted) {
        print.report_details();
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
  if (interrupted) {
    const int number = StopSignal::received();
    print.say("interrupted by " + StopSignal::name(number) +
              ": the provider ended, the daemons stopped, the root " + root +
              (options.keep_root ? " kept" : " removed"));
    return 128 + number;
  }
  out << (status == 0 ? "demo: passed" : "demo: FAILED") << std::endl;
  return status;
}

}  // namespace zph::host
