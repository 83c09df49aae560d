// zph-admin: provisions the management-server stand-in's store.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "AdminCommands.h"
#include "CoreDumps.h"

int main(int argc, char** argv) {
  zph::outside::applyCoreDumpSetting();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string store_path;
  if (args.size() >= 2 && args[0] == "--store") {
    store_path = args[1];
    args.erase(args.begin(), args.begin() + 2);
  } else {
    store_path = zph::server::ServerStore::default_path();
  }
  try {
    zph::server::ServerStore store(store_path);
    return zph::server::AdminCommands(store).run(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "zph-admin: " << e.what() << "\n";
    return 1;
  }
}
