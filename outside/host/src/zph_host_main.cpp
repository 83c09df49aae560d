// zph-host: the product core's stand-in. One process registers the core service's classes,
// loads the provider as the core does and runs scenario steps.
//   zph-host [--setting NAME=VALUE]... COMMAND
//                                 platform settings of this process first (the identity of
//                                 a user instance, the dialogs' script)
//   zph-host start [--system]     start the provider, then run steps from standard input
//   zph-host run SCENARIO         run the steps of a file ("-": standard input)
//   zph-host demo [--answers FILE] [--scenario FILE] [--keep-root]
//                                 the main road end to end in a fresh root (DemoCommand.h)
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "CardSteps.h"
#include "CoreDumps.h"
#include "CoreOperations.h"
#include "CoreServiceRegistration.h"
#include "DemoCommand.h"
#include "HostScenario.h"
#include "ServerLinkForwarder.h"
#include "platform/com.h"
#include "platform/settings.h"

namespace {

int usage() {
  std::cerr << "usage: zph-host [--setting NAME=VALUE]... COMMAND\n"
               "  COMMAND: start [--system] | run SCENARIO |\n"
               "           demo [--answers FILE] [--scenario FILE] [--keep-root]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zph::outside::applyCoreDumpSetting();
  int first = 1;
  for (; first + 1 < argc && std::string(argv[first]) == "--setting"; first += 2) {
    const std::string pair = argv[first + 1];
    const size_t equals = pair.find('=');
    if (equals == 0 || equals == std::string::npos) return usage();
    zph::platform::set_setting(pair.substr(0, equals), pair.substr(equals + 1));
  }
  // The command's own arguments follow it; argv[0] stays the program.
  argv += first - 1;
  argc -= first - 1;
  const std::string command = argc > 1 ? argv[1] : "run";
  if (command != "start" && command != "run" && command != "demo") return usage();
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) < 0) {
    std::cerr << "zph-host: COM cannot be initialised\n";
    return 1;
  }
  int status = 1;
  {
    zph::host::ServerLinkForwarder forwarder;
    zph::host::CoreOperations operations(forwarder);
    zph::host::CoreServiceRegistration registration(operations);
    if (registration.result() < 0) {
      std::cerr << "zph-host: the core service's classes cannot be registered\n";
    } else {
      zph::host::HostScenario scenario(operations);
      if (command == "demo") {
        status = zph::host::DemoCommand(operations)
                     .run(std::vector<std::string>(argv + 2, argv + argc), std::cout);
      } else if (command == "start") {
        if (argc > 3 || (argc == 3 && std::string(argv[2]) != "--system")) return usage();
        std::stringstream steps;
        steps << (argc == 3 ? "start --system\n" : "start\n") << std::cin.rdbuf();
        // An empty standard input sets failbit on the copy; the start step is still there.
        steps.clear();
        status = scenario.run(steps, std::cout);
      } else if (argc < 3 || std::string(argv[2]) == "-") {
        status = scenario.run(std::cin, std::cout);
      } else {
        std::ifstream file(argv[2]);
        if (!file) {
          std::cerr << "zph-host: cannot read " << argv[2] << "\n";
        } else {
          status = scenario.run(file, std::cout);
        }
      }
    }
  }
  // The providers have stopped: a card pulled now reaches no reader monitor.
  zph::host::CardSteps::remove_all();
  CoUninitialize();
  return status;
}
