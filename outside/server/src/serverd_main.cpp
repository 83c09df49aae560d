// zph-serverd: the management-server stand-in. Serves the data channel on
// $ZPH_ROOT/services/server.sock with the records of $ZPH_ROOT/server/server.db until
// SIGTERM or SIGINT. Prints "ready" on stdout once it accepts connections.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "CoreDumps.h"
#include "DataChannel.h"
#include "LinkServer.h"
#include "server/ServerLink.h"
#include "server/ServerStore.h"

int main(int argc, char** argv) {
  zph::outside::applyCoreDumpSetting();
  std::string socket_path;
  std::string store_path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (std::strcmp(argv[i], "--store") == 0 && i + 1 < argc) {
      store_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: zph-serverd [--socket PATH] [--store PATH]\n");
      return 2;
    }
  }
  // Blocked here, so every thread started below inherits the mask and only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    zph::server::ServerStore store(store_path.empty() ? zph::server::ServerStore::default_path()
                                                      : store_path);
    zph::server::DataChannel channel(store);
    zph::server::LinkServer server(
        channel, socket_path.empty() ? zph::server::ServerLink::default_socket_path() : socket_path);
    std::thread accept_loop([&server] { server.run(); });
    std::printf("ready\n");
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    server.stop();
    accept_loop.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zph-serverd: %s\n", e.what());
    return 1;
  }
  return 0;
}
