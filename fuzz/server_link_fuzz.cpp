// Feeds arbitrary bytes to both ends of the management-server stand-in's link: as the frames
// a client sends to the daemon's link server (then every reply is read until the server
// closes), or as the reply the client link reads from the daemon for each of its calls. The
// first byte picks the end. The harness bounds the waits a client may ask for (an answer's
// await, a late answer's delay) to 10 ms: a wait asked for is not a slow path.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "DataChannel.h"
#include "FuzzInput.h"
#include "LinkServer.h"
#include "server/ServerLink.h"
#include "platform/settings.h"
#include "server/ServerStore.h"

namespace {

constexpr uint32_t kLongestWait = 10;

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The frames with every wait cut to kLongestWait.
std::string boundWaits(const uint8_t* data, size_t size) {
  std::string stream(reinterpret_cast<const char*>(data), size);
  auto* bytes = reinterpret_cast<uint8_t*>(stream.data());
  for (size_t at = 0; at + 4 <= size;) {
    const uint32_t length = get32(bytes + at);
    uint8_t* body = bytes + at + 4;
    if (length > size - at - 4) break;
    const auto op = length > 0 ? static_cast<zph::server::LinkOp>(body[0]) : zph::server::LinkOp{};
    if (op == zph::server::LinkOp::AwaitAnswer && length == 13 && get32(body + 9) > kLongestWait)
      put32(body + 9, kLongestWait);
    if (op == zph::server::LinkOp::PushAnswerMode && length == 13 &&
        get32(body + 1) == static_cast<uint32_t>(zph::server::AnswerMode::Late)) {
      put32(body + 5, kLongestWait);
      put32(body + 9, 0);
    }
    at += 4 + length;
  }
  return stream;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    std::abort();
  return fd;
}

// The daemon's link server on its own thread, for the whole run.
struct Daemon {
  zph::server::ServerStore store;
  zph::server::DataChannel channel{store};
  std::string path = zph::platform::root() + "/services/fuzz-link.sock";
  zph::server::LinkServer server{channel, path};
  std::thread thread{[this] { server.run(); }};
  ~Daemon() {
    server.stop();
    thread.join();
  }
};

void daemonReads(const uint8_t* data, size_t size) {
  static Daemon daemon;
  const std::string stream = boundWaits(data, size);
  const int fd = connectTo(daemon.path);
  writeAll(fd, stream.data(), stream.size());
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
  ::close(fd);
}

// Answers each connection of the client link with the current reply, then drains it.
struct FakeDaemon {
  std::string path = zph::platform::root() + "/services/fuzz-fake.sock";
  int listenFd = -1;
  std::mutex lock;
  std::string reply;
  std::thread thread;
  FakeDaemon() {
    ::unlink(path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd, 16) != 0)
      std::abort();
    thread = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0) return;
        std::string answer;
        {
          std::lock_guard<std::mutex> hold(lock);
          answer = reply;
        }
        writeAll(fd, answer.data(), answer.size());
        ::shutdown(fd, SHUT_WR);
        char sink[4096];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::close(fd);
      }
    });
  }
  ~FakeDaemon() {
    ::shutdown(listenFd, SHUT_RDWR);
    ::close(listenFd);
    thread.join();
  }
};

void clientReads(const uint8_t* data, size_t size) {
  static FakeDaemon fake;
  {
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.reply.assign(reinterpret_cast<const char*>(data), size);
  }
  zph::server::ServerLink link(fake.path);
  std::string answer;
  int64_t count = 0;
  // Each call finds the connection closed by the fake and connects again.
  link.get_dc_response(7, answer);
  link.signal_count(u"Global\\fuzz", count);
  link.pending_modes(count);
  link.dc_request(u"id", "payload", 7, u"GetUserListReq", u"Global\\fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zph_fuzz::makeRoot();
  zph::platform::root_subdir("services");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    clientReads(data + 1, size - 1);
  else
    daemonReads(data + 1, size - 1);
  return 0;
}
