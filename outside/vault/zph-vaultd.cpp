// zph-vaultd [--foreground]: the vault driver stand-in as a daemon, serving the device
// socket $ZPH_ROOT/devices/VyrQOLMV to this Linux user's processes, so that the host, the
// system's instances and tools share one vault. Its pid goes to VyrQOLMV.pid beside the
// socket; SIGTERM or SIGINT ends it. Without --foreground it detaches once it serves.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "CoreDumps.h"
#include "VaultDevice.h"
#include "VaultProtocol.h"
#include "platform/codepage.h"
#include "platform/devices.h"
#include "platform/settings.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: zph-vaultd [--foreground]\n");
  return 2;
}

// Tells a waiting parent that the socket is served (or not), so it exits only then.
void report_ready(int fd, char result) {
  if (fd < 0) return;
  ssize_t ignored = write(fd, &result, 1);
  (void)ignored;
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  zph::outside::applyCoreDumpSetting();
  bool foreground = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--foreground") == 0)
      foreground = true;
    else
      return usage();
  }

  int ready_fd = -1;
  if (!foreground) {
    int ready[2];
    if (pipe(ready) != 0) return 1;
    pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
      close(ready[1]);
      char result = 0;
      ssize_t n = read(ready[0], &result, 1);
      return n == 1 && result == 'y' ? 0 : 1;
    }
    close(ready[0]);
    ready_fd = ready[1];
    setsid();
  }

  // Signals are taken by one waiting thread, never delivered to the serving threads.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto device =
      std::make_shared<zph::vault::VaultDevice>(std::make_shared<zph::vault::VaultStore>());
  zph::platform::DeviceServer server(zph::vault::kDeviceName, device);
  std::string message;
  if (!server.listen(&message)) {
    std::fprintf(stderr, "zph-vaultd: %s\n", message.c_str());
    report_ready(ready_fd, 'n');
    return 1;
  }
  std::string pid_path = server.socket_path() + ".pid";
  {
    std::ofstream pid_file(pid_path, std::ios::trunc);
    pid_file << getpid() << "\n";
    if (!pid_file) {
      std::fprintf(stderr, "zph-vaultd: cannot write %s\n", pid_path.c_str());
      report_ready(ready_fd, 'n');
      return 1;
    }
  }
  chmod(pid_path.c_str(), 0600);
  report_ready(ready_fd, 'y');

  std::thread waiter([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
  });
  server.run();
  // run() also ends when polling fails; make sure the waiter can leave.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  unlink(pid_path.c_str());
  return 0;
}
