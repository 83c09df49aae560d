// The connections under device handles: a closed handle's sound connection serves the next
// open of the device, and a connection that failed, timed out, was closed by its daemon or
// came from a parent process serves nobody again. The daemon is a socket of the test's own
// that counts its connections and answers each call as told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VaultTestSupport.h"
#include "platform/handles.h"
#include "platform/settings.h"

namespace zph::vault::test {
namespace {

constexpr char16_t kDevicePath[] = u"\\\\.\\PeerDev";

// How the peer treats each call, in the order the calls come (any connection).
enum class Answer {
  kReply,   // an empty answer with status 0
  kHangUp,  // closes the connection without answering
  kLate,    // answers after 300 ms
};

// Serves each connection on a thread of its own, so that a late answer holds up no other.
class PeerDaemon {
 public:
  PeerDaemon() : path_(zph::platform::root() + "/devices/PeerDev") {
    ::mkdir((zph::platform::root() + "/devices").c_str(), 0700);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ready_ = listen_fd_ >= 0 &&
             ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             ::chmod(path_.c_str(), 0600) == 0 && ::listen(listen_fd_, 8) == 0;
    if (ready_) acceptor_ = std::thread([this] { accept_all(); });
  }
  // Ends every connection, as a daemon that stops does.
  ~PeerDaemon() {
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
  int calls() const { return calls_; }
  void script(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> guard(lock_);
    script_ = std::move(answers);
  }

 private:
  static bool read_exact(int fd, BYTE* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(fd, data, size, 0);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  Answer next_answer() {
    std::lock_guard<std::mutex> guard(lock_);
    if (script_.empty()) return Answer::kReply;
    const Answer answer = script_.front();
    script_.erase(script_.begin());
    return answer;
  }
  // One call of a connection; false when the connection is done.
  bool serve_call(int fd) {
    BYTE prefix[4];
    if (!read_exact(fd, prefix, sizeof prefix)) return false;
    const uint32_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | prefix[3] << 24;
    std::vector<BYTE> body(length);
    if (!read_exact(fd, body.data(), body.size())) return false;
    ++calls_;
    const Answer answer = next_answer();
    if (answer == Answer::kHangUp) return false;
    if (answer == Answer::kLate) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const BYTE reply[12] = {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return ::send(fd, reply, sizeof reply, MSG_NOSIGNAL) == sizeof reply;
  }
  void serve(int fd) {
    while (serve_call(fd)) {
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
  std::atomic<int> calls_{0};
  std::mutex lock_;  // guards the rest
  std::vector<int> open_;
  std::vector<std::thread> served_;
  std::vector<Answer> script_;
};

class DeviceConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zph::platform::set_setting("device_timeout_ms", "100");
    peer_ = std::make_unique<PeerDaemon>();
    ASSERT_TRUE(peer_->ready());
  }

  static HANDLE open() {
    return CreateFileW(kDevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
  }
  // One call on a handle: the error, ERROR_SUCCESS when it was answered.
  static DWORD call(HANDLE device) {
    BYTE buffer[16] = {1};
    DWORD returned = 0;
    if (DeviceIoControl(device, 0x222EEC, buffer, sizeof buffer, buffer, sizeof buffer, &returned,
                        nullptr))
      return ERROR_SUCCESS;
    return GetLastError();
  }
  // Opens, calls once and closes.
  static DWORD open_call_close() {
    HANDLE device = open();
    if (device == INVALID_HANDLE_VALUE) return GetLastError();
    const DWORD result = call(device);
    CloseHandle(device);
    return result;
  }

  TempRoot root_;
  std::unique_ptr<PeerDaemon> peer_;
};

TEST_F(DeviceConnectionsTest, HandlesOneAfterAnotherShareOneConnection) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(open_call_close(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(peer_->calls(), 5);
  EXPECT_EQ(peer_->connections(), 1);
}

TEST_F(DeviceConnectionsTest, HandlesOpenAtOnceHaveAConnectionEach) {
  HANDLE first = open();
  HANDLE second = open();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(call(first), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(call(second), static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(first);
  CloseHandle(second);
  EXPECT_EQ(peer_->connections(), 2);
  // Both are kept: two more handles at once need no new connection.
  first = open();
  second = open();
  EXPECT_EQ(call(first), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(call(second), static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(first);
  CloseHandle(second);
  EXPECT_EQ(peer_->connections(), 2);
}

// A call that failed is not sent again, and its connection is not kept; nor is one that timed
// out, whose late answer must meet no later call.
TEST_F(DeviceConnectionsTest, AFailedOrTimedOutConnectionIsNeverKept) {
  struct Case {
    const char* name;
    Answer answer;
    DWORD error;
  };
  const Case cases[] = {
      {"hung up", Answer::kHangUp, ERROR_DEVICE_NOT_CONNECTED},
      {"answered late", Answer::kLate, ERROR_SEM_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(open_call_close(), static_cast<DWORD>(ERROR_SUCCESS));
    const int connections = peer_->connections();
    const int calls = peer_->calls();
    peer_->script({c.answer});
    EXPECT_EQ(open_call_close(), c.error);
    EXPECT_EQ(peer_->calls(), calls + 1) << "sent once";
    EXPECT_EQ(open_call_close(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(peer_->connections(), connections + 1);
    // Let a late answer go out into the closed connection before the next case.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
  }
}

// A kept connection that its daemon closed meanwhile (the daemon stopped and another took
// its place) is dropped at the next open, which connects anew instead of failing its call.
TEST_F(DeviceConnectionsTest, AConnectionItsDaemonClosedIsNotUsedAgain) {
  ASSERT_EQ(open_call_close(), static_cast<DWORD>(ERROR_SUCCESS));  // a connection is kept
  peer_.reset();
  peer_ = std::make_unique<PeerDaemon>();
  ASSERT_TRUE(peer_->ready());
  EXPECT_EQ(open_call_close(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(peer_->connections(), 1);
  EXPECT_EQ(peer_->calls(), 1);
}

TEST_F(DeviceConnectionsTest, AForkedChildConnectsOnItsOwn) {
  ASSERT_EQ(open_call_close(), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(peer_->connections(), 1);
  const pid_t child = fork();
  if (child == 0) _exit(open_call_close() == ERROR_SUCCESS ? 0 : 1);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(peer_->connections(), 2);
  // The parent's own connection is untouched by the child's leaving.
  EXPECT_EQ(open_call_close(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(peer_->connections(), 2);
}

TEST_F(DeviceConnectionsTest, ADaemonThatWentAwayIsNoDevice) {
  ASSERT_EQ(open_call_close(), static_cast<DWORD>(ERROR_SUCCESS));  // a connection is kept
  ASSERT_EQ(::unlink((zph::platform::root() + "/devices/PeerDev").c_str()), 0);
  EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace zph::vault::test
