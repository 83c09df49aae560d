// The host's data channel to the server: one kept link for every call, from any thread, made
// anew when the root (and so the daemon's socket) changes. The daemon is a socket of the
// test's own that counts its connections and answers every request with status 0.
#include "ServerLinkForwarder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/ServerLink.h"
#include "unit/platform_system/fresh_root.h"

namespace {

class CountingPeer {
 public:
  CountingPeer() : path_(zph::server::ServerLink::default_socket_path()) {
    ::mkdir(path_.substr(0, path_.rfind('/')).c_str(), 0700);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ready_ = listen_fd_ >= 0 &&
             ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(listen_fd_, 16) == 0;
    if (ready_) acceptor_ = std::thread([this] { accept_all(); });
  }
  ~CountingPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : served_) t.join();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  bool ready() const { return ready_; }
  int connections() const { return accepted_; }
  int requests() const { return requests_; }

 private:
  static bool read_exact(int fd, char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(fd, data, size, 0);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  void serve(int fd) {
    for (;;) {
      uint32_t length = 0;
      if (!read_exact(fd, reinterpret_cast<char*>(&length), sizeof length)) break;
      std::string body(length, '\0');
      if (!read_exact(fd, body.data(), body.size())) break;
      ++requests_;
      // Status 0, then an empty answer for the requests that carry one.
      const char reply[12] = {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      if (::send(fd, reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) break;
    }
    std::lock_guard<std::mutex> guard(lock_);
    open_.erase(std::find(open_.begin(), open_.end(), fd));
    ::close(fd);
  }
  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      std::lock_guard<std::mutex> guard(lock_);
      open_.push_back(fd);
      served_.emplace_back([this, fd] { serve(fd); });
    }
  }

  const std::string path_;
  int listen_fd_ = -1;
  bool ready_ = false;
  std::thread acceptor_;
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::mutex lock_;  // guards the rest
  std::vector<int> open_;
  std::vector<std::thread> served_;
};

class ServerLinkForwarderTest : public FreshRoot {
 protected:
  static int32_t request(zph::host::ServerLinkForwarder& forwarder, int64_t serial) {
    return forwarder.dc_request(zph::server::kProtoBufReqMessageId, "payload", serial,
                                u"GetUserListReq", u"event");
  }
  static int32_t response(zph::host::ServerLinkForwarder& forwarder, int64_t serial) {
    std::string answer;
    return forwarder.get_dc_response(serial, answer);
  }
};

TEST_F(ServerLinkForwarderTest, EveryCallGoesOverOneKeptLink) {
  CountingPeer peer;
  ASSERT_TRUE(peer.ready());
  zph::host::ServerLinkForwarder forwarder;
  for (int64_t serial = 1; serial <= 5; ++serial) {
    EXPECT_EQ(request(forwarder, serial), zph::server::kLinkOk);
    EXPECT_EQ(response(forwarder, serial), zph::server::kLinkOk);
  }
  EXPECT_EQ(peer.requests(), 10);
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(ServerLinkForwarderTest, CallsFromSeveralThreadsTakeTurnsOnTheLink) {
  CountingPeer peer;
  ASSERT_TRUE(peer.ready());
  zph::host::ServerLinkForwarder forwarder;
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const int64_t serial = t * 100 + i;
        if (request(forwarder, serial) != zph::server::kLinkOk) ++failed;
        if (response(forwarder, serial) != zph::server::kLinkOk) ++failed;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(peer.requests(), 240);
  EXPECT_EQ(peer.connections(), 1);
}

// A host whose root changes reaches the daemon of the new root.
TEST_F(ServerLinkForwarderTest, ANewRootGetsALinkToItsOwnDaemon) {
  zph::host::ServerLinkForwarder forwarder;
  {
    CountingPeer first;
    ASSERT_TRUE(first.ready());
    EXPECT_EQ(request(forwarder, 1), zph::server::kLinkOk);
    EXPECT_EQ(first.connections(), 1);
  }
  char pattern[] = "/tmp/zph-sys-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string second_root = pattern;
  setenv("ZPH_ROOT", second_root.c_str(), 1);
  zph::platform::reset_root();
  {
    CountingPeer second;
    ASSERT_TRUE(second.ready());
    EXPECT_EQ(request(forwarder, 2), zph::server::kLinkOk);
    EXPECT_EQ(second.requests(), 1);
  }
  setenv("ZPH_ROOT", root_.c_str(), 1);
  zph::platform::reset_root();
  std::error_code ignored;
  std::filesystem::remove_all(second_root, ignored);
}

}  // namespace
