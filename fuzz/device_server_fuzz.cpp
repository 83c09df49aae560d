// Feeds arbitrary bytes to the platform's device server as the request frames a client
// sends on the device's socket; an echoing handler answers each request it reads (longer
// than the caller's room, or failing, as the request's first byte says). The harness ends
// each input's connection and waits for the server to let it go, so inputs do not mix.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FuzzInput.h"
#include "platform/devices.h"

namespace {

class EchoHandler : public zph::platform::DeviceHandler {
 public:
  DWORD control(const zph::platform::DeviceRequest& request, std::vector<BYTE>& output) override {
    output = request.input;
    if (request.input.empty()) return ERROR_SUCCESS;
    switch (request.input[0] % 3) {
      case 0:
        output.resize(output.size() + 64, 0x5a);  // past a small room
        return ERROR_SUCCESS;
      case 1:
        return ERROR_MORE_DATA;
      default:
        return ERROR_INVALID_PARAMETER;
    }
  }
};

struct Server {
  zph::platform::DeviceServer server{u"fuzzserve", std::make_shared<EchoHandler>()};
  std::thread thread;
  Server() {
    std::string message;
    if (!server.listen(&message)) std::abort();
    thread = std::thread([this] { server.run(); });
  }
  ~Server() {
    server.stop();
    thread.join();
  }
};

int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zph_fuzz::makeRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  const std::string& path = server.server.socket_path();
  const int fd = connectTo(path);
  // A server that stopped reading at a bad frame leaves the rest in the socket's buffer.
  for (size_t at = 0; at < size;) {
    const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The server closes a finished connection when it takes the next one: each probe makes
  // it take one, until this input's connection reads as closed.
  char sink[4096];
  for (;;) {
    pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, 1) > 0) {
      const ssize_t n = ::read(fd, sink, sizeof sink);
      if (n <= 0) break;
      continue;
    }
    ::close(connectTo(path));
  }
  ::close(fd);
  return 0;
}
