// zph-vaultd [--foreground] [--test-controls] [--locked-access-ms N]: the vault driver
// stand-in as a daemon, serving the device socket $ZPH_ROOT/devices/VyrQOLMV to this Linux
// user's processes, so that the host, the system's instances and tools share one vault. Its
// pid goes to VyrQOLMV.pid beside the socket; SIGTERM or SIGINT ends it. Without
// --foreground it detaches once it serves. --test-controls opens the stand-in's controls
// (seeding keys, queueing faults) to every client of the socket: for tests only.
// --locked-access-ms is how long a locked user's keys stay (default 0: none).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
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
  std::fprintf(stderr,
               "usage: zph-vaultd [--foreground] [--test-controls] [--locked-access-ms N]\n");
  return 2;
}

// Decimal digits only, within 32 bits.
bool parse_ms(const char* text, uint32_t* value) {
  if (*text == '\0' || std::strlen(text) > 10) return false;
  uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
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
  auto controls = zph::vault::TestControls::kRefused;
  uint32_t locked_access_ms = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--foreground") == 0) {
      foreground = true;
    } else if (std::strcmp(argv[i], "--test-controls") == 0) {
      controls = zph::vault::TestControls::kOpen;
    } else if (std::strcmp(argv[i], "--locked-access-ms") == 0 && i + 1 < argc) {
      if (!parse_ms(argv[++i], &locked_access_ms)) return usage();
    } else {
      return usage();
    }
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

  auto device = std::make_shared<zph::vault::VaultDevice>(
      std::make_shared<zph::vault::VaultStore>(locked_access_ms), controls);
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
