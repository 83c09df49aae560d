// Feeds arbitrary bytes to the platform's device client as a device daemon's reply frame:
// a fake daemon on the device's socket reads each request frame, answers the input and
// closes, so every call reads the input from a fresh connection.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FuzzInput.h"
#include "platform/devices.h"
#include "platform/settings.h"

namespace {

bool readAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

struct FakeDaemon {
  std::string path = zph::platform::root_subdir("devices") + "/fuzzdev";
  int listenFd = -1;
  std::mutex lock;
  std::condition_variable changed;
  std::string reply;
  unsigned served = 0;
  std::thread thread;

  FakeDaemon() {
    ::unlink(path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 ||
        ::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listenFd, 16) != 0)
      std::abort();
    thread = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    ::shutdown(listenFd, SHUT_RDWR);
    ::close(listenFd);
    thread.join();
  }

  void serve() {
    for (;;) {
      const int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) return;
      uint8_t prefix[4];
      if (readAll(fd, prefix, 4)) {
        std::vector<uint8_t> request(prefix[0] | prefix[1] << 8 | prefix[2] << 16 |
                                     static_cast<uint32_t>(prefix[3]) << 24);
        if (request.size() < (1u << 20) && readAll(fd, request.data(), request.size())) {
          std::string answer;
          {
            std::lock_guard<std::mutex> hold(lock);
            answer = reply;
          }
          ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
      ::close(fd);
      std::lock_guard<std::mutex> hold(lock);
      ++served;
      changed.notify_all();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zph_fuzz::makeRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FakeDaemon fake;
  unsigned before = 0;
  {
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.reply.assign(reinterpret_cast<const char*>(data), size);
    before = fake.served;
  }
  DWORD error = 0;
  std::shared_ptr<zph::platform::DeviceObject> device = zph::platform::make_device(u"fuzzdev", &error);
  if (!device) std::abort();
  zph::platform::DeviceRequest request;
  request.caller_sid = u"S-1-5-21-1-2-3-1001";
  request.code = 0x222EEC;
  request.input = {1, 2, 3, 4};
  request.output_room = 4096;
  std::vector<BYTE> output;
  device->control(request, output);
  device.reset();
  // The fake has closed this connection before the next input opens the device again.
  std::unique_lock<std::mutex> hold(fake.lock);
  fake.changed.wait(hold, [&] { return fake.served != before; });
  return 0;
}
