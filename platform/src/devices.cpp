#include "platform/devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "platform/settings.h"

namespace zph::platform {

DeviceHandler::~DeviceHandler() = default;

DeviceObject::DeviceObject(std::shared_ptr<DeviceHandler> handler) : handler_(std::move(handler)) {}

DWORD DeviceObject::control(const DeviceRequest& request, std::vector<BYTE>& output) {
  return handler_->control(request, output);
}

namespace {

// Frames carry key secrets; anything larger than this is a broken peer, not a request.
constexpr uint32_t kMaxFrame = 64u << 20;
constexpr size_t kMaxNameLength = 64;

// Wipes a buffer that may hold secrets when it goes out of scope.
class WipeGuard {
 public:
  explicit WipeGuard(std::vector<BYTE>& bytes) : bytes_(bytes) {}
  ~WipeGuard() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  WipeGuard(const WipeGuard&) = delete;
  WipeGuard& operator=(const WipeGuard&) = delete;

 private:
  std::vector<BYTE>& bytes_;
};

// Device names become file names under the root; nothing that could leave the folder.
bool is_safe_name(const std::u16string& name) {
  if (name.empty() || name.size() > kMaxNameLength || name[0] == u'.') return false;
  for (char16_t c : name) {
    bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
              c == u'_' || c == u'-' || c == u'.';
    if (!ok) return false;
  }
  return true;
}

void put_u32(std::vector<BYTE>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

uint32_t get_u32(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

using Deadline = std::chrono::steady_clock::time_point;

// How long one call on a device socket may take: the "device_timeout_ms" setting, long
// enough by default for sanitizer runs under load.
constexpr long kDefaultDeviceTimeoutMs = 30000;

long device_timeout_ms() {
  const std::optional<std::string> value = setting("device_timeout_ms");
  if (!value || value->empty() || value->size() > 9) return kDefaultDeviceTimeoutMs;
  long ms = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return kDefaultDeviceTimeoutMs;
    ms = ms * 10 + (c - '0');
  }
  return ms > 0 ? ms : kDefaultDeviceTimeoutMs;
}

// Waits until fd is ready for events; false with *timed_out once the deadline has passed.
// Without a deadline the blocking call that follows does the waiting.
bool wait_ready(int fd, short events, const Deadline* deadline, bool* timed_out) {
  if (deadline == nullptr) return true;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      *timed_out = true;
      return false;
    }
    pollfd ready = {fd, events, 0};
    const int n = poll(&ready, 1, static_cast<int>(left));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) return true;  // ready, or an error the next call reports
  }
}

// With a deadline the socket calls do not block: the waiting is done in wait_ready.
bool write_all(int fd, const BYTE* data, size_t size, const Deadline* deadline = nullptr,
               bool* timed_out = nullptr) {
  const int flags = MSG_NOSIGNAL | (deadline != nullptr ? MSG_DONTWAIT : 0);
  while (size > 0) {
    if (!wait_ready(fd, POLLOUT, deadline, timed_out)) return false;
    ssize_t n = send(fd, data, size, flags);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// False on end of stream or error; *clean_end tells a peer that closed between frames.
bool read_all(int fd, BYTE* data, size_t size, bool* clean_end = nullptr,
              const Deadline* deadline = nullptr, bool* timed_out = nullptr) {
  const int flags = deadline != nullptr ? MSG_DONTWAIT : 0;
  bool first = true;
  while (size > 0) {
    if (!wait_ready(fd, POLLIN, deadline, timed_out)) return false;
    ssize_t n = recv(fd, data, size, flags);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (clean_end != nullptr) *clean_end = first && n == 0;
      return false;
    }
    first = false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One length-prefixed frame; the body is wiped by the caller.
bool read_frame(int fd, std::vector<BYTE>& body, bool* clean_end,
                const Deadline* deadline = nullptr, bool* timed_out = nullptr) {
  BYTE prefix[4];
  if (!read_all(fd, prefix, sizeof prefix, clean_end, deadline, timed_out)) return false;
  uint32_t length = get_u32(prefix);
  if (length > kMaxFrame) return false;
  body.assign(length, 0);
  return read_all(fd, body.data(), body.size(), nullptr, deadline, timed_out);
}

bool peer_is_same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == geteuid();
}

bool make_address(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The socket file for a name, matched ignoring case as Windows device names are; "" if none.
std::string find_socket(const std::string& folder, const std::string& name) {
  std::string exact = folder + "/" + name;
  struct stat st {};
  if (lstat(exact.c_str(), &st) == 0) return exact;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return std::string();
  std::string found;
  while (dirent* entry = readdir(dir)) {
    if (strcasecmp(entry->d_name, name.c_str()) == 0) {
      found = folder + "/" + entry->d_name;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Connections of closed device handles, kept for the next open of the same socket: a daemon
// serves any number of calls on one connection, and connecting again for each handle costs
// the daemon a connection of its own each time. Only a connection whose every call was
// answered in full comes back here, so nothing of an earlier call can be waiting on it.
class IdleConnections {
 public:
  static IdleConnections& instance() {
    static IdleConnections* kept = new IdleConnections();  // used until the process ends
    return *kept;
  }

  // A kept connection to path that the daemon has not closed meanwhile; -1 when none.
  int take(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    forget_inherited();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->path != path) {
        ++it;
        continue;
      }
      const int fd = it->fd;
      it = idle_.erase(it);
      // A daemon never writes unasked: a connection that reads as ready was closed (the
      // daemon stopped or was replaced) or is broken.
      pollfd ready = {fd, POLLIN, 0};
      if (poll(&ready, 1, 0) == 0) return fd;
      close(fd);
    }
    return -1;
  }

  void give(const std::string& path, int fd) {
    std::lock_guard<std::mutex> guard(lock_);
    forget_inherited();
    idle_.push_front({path, fd});
    while (idle_.size() > kMaxIdle) {
      close(idle_.back().fd);
      idle_.pop_back();
    }
  }

 private:
  static constexpr size_t kMaxIdle = 8;

  struct Idle {
    std::string path;
    int fd;
  };

  // A forked child must not share its parent's connections: calls of both would mix on them.
  // Caller holds lock_.
  void forget_inherited() {
    const pid_t pid = getpid();
    if (pid == owner_) return;
    for (const Idle& idle : idle_) close(idle.fd);  // the parent keeps its own copies
    idle_.clear();
    owner_ = pid;
  }

  std::mutex lock_;
  pid_t owner_ = getpid();
  std::list<Idle> idle_;  // the most recently used first
};

// One connection to a device daemon, owned by one device handle. Calls on the same handle
// from several threads take turns on the connection. A call that fails or runs past its
// deadline closes the connection: a reply still on its way must answer no later request.
// A connection still sound when the handle closes is kept for the next open.
class SocketDeviceClient : public DeviceHandler {
 public:
  SocketDeviceClient(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~SocketDeviceClient() override {
    if (fd_ >= 0) IdleConnections::instance().give(path_, fd_);
  }

  DWORD control(const DeviceRequest& request, std::vector<BYTE>& output) override {
    std::string sid = utf16_to_utf8(request.caller_sid);
    size_t body = 16 + sid.size() + request.input.size();
    if (body > kMaxFrame) return ERROR_INVALID_PARAMETER;
    std::vector<BYTE> frame;
    WipeGuard wipe_frame(frame);
    frame.reserve(4 + body);
    put_u32(frame, static_cast<uint32_t>(body));
    put_u32(frame, request.code);
    put_u32(frame, request.output_room);
    put_u32(frame, static_cast<uint32_t>(sid.size()));
    frame.insert(frame.end(), sid.begin(), sid.end());
    put_u32(frame, static_cast<uint32_t>(request.input.size()));
    frame.insert(frame.end(), request.input.begin(), request.input.end());

    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ < 0) return ERROR_DEVICE_NOT_CONNECTED;
    std::vector<BYTE> reply;
    WipeGuard wipe_reply(reply);
    const Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(device_timeout_ms());
    bool timed_out = false;
    if (!write_all(fd_, frame.data(), frame.size(), &deadline, &timed_out) ||
        !read_frame(fd_, reply, nullptr, &deadline, &timed_out) || reply.size() < 8 ||
        get_u32(reply.data() + 4) != reply.size() - 8) {
      close(fd_);
      fd_ = -1;
      return timed_out ? ERROR_SEM_TIMEOUT : ERROR_DEVICE_NOT_CONNECTED;
    }
    output.assign(reply.begin() + 8, reply.end());
    return get_u32(reply.data());
  }

 private:
  std::string path_;
  std::mutex lock_;
  int fd_;  // -1 once closed
};

std::shared_ptr<DeviceHandler> connect_socket(const std::u16string& name, DWORD* error) {
  std::string folder = root() + "/devices";
  std::string path = find_socket(folder, utf16_to_utf8(name));
  struct stat st {};
  if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (st.st_uid != geteuid()) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  const int kept = IdleConnections::instance().take(path);
  if (kept >= 0) return std::make_shared<SocketDeviceClient>(path, kept);
  sockaddr_un address;
  if (!make_address(path, &address)) {
    *error = ERROR_BAD_PATHNAME;
    return nullptr;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = ERROR_TOO_MANY_OPEN_FILES;
    return nullptr;
  }
  // A daemon that stopped taking connections fills its backlog, and a connect then waits
  // until its send time-out: the device deadline.
  const long timeout_ms = device_timeout_ms();
  timeval timeout = {static_cast<time_t>(timeout_ms / 1000),
                     static_cast<suseconds_t>(timeout_ms % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const bool timed_out = errno == EAGAIN;
    // Otherwise a socket file left by a daemon that is gone: no device.
    close(fd);
    *error = timed_out ? ERROR_SEM_TIMEOUT : ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (!peer_is_same_user(fd)) {
    close(fd);
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return std::make_shared<SocketDeviceClient>(path, fd);
}

}  // namespace

void register_device(const std::u16string& name, std::shared_ptr<DeviceHandler> handler) {
  register_device_opener(name, [handler](const std::u16string&, DWORD, DWORD, DWORD, DWORD*) {
    return std::make_shared<DeviceObject>(handler);
  });
}

void unregister_device(const std::u16string& name) { unregister_device_opener(name); }

std::u16string device_caller_sid() { return process_identity().sid; }

std::shared_ptr<DeviceObject> make_device(const std::u16string& name, DWORD* error) {
  if (!is_safe_name(name)) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  std::shared_ptr<DeviceHandler> handler = connect_socket(name, error);
  if (!handler) return nullptr;
  return std::make_shared<DeviceObject>(std::move(handler));
}

HANDLE open_device(const std::u16string& name) {
  std::u16string path = u"\\\\.\\" + name;
  return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

// ---------------------------------------------------------------------------------------------

struct DeviceServer::Impl {
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  std::u16string name;
  std::shared_ptr<DeviceHandler> handler;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::mutex lock;  // guards connections
  std::list<std::unique_ptr<Connection>> connections;

  void serve(Connection* connection);
  void reap_finished();
};

void DeviceServer::Impl::serve(Connection* connection) {
  int fd = connection->fd;
  for (;;) {
    std::vector<BYTE> frame;
    WipeGuard wipe_frame(frame);
    bool clean_end = false;
    if (!read_frame(fd, frame, &clean_end) || frame.size() < 16) break;
    DeviceRequest request;
    WipeGuard wipe_input(request.input);
    request.code = get_u32(frame.data());
    request.output_room = get_u32(frame.data() + 4);
    uint32_t sid_length = get_u32(frame.data() + 8);
    if (sid_length > frame.size() - 16) break;
    uint32_t input_length = get_u32(frame.data() + 12 + sid_length);
    if (static_cast<size_t>(input_length) != frame.size() - 16 - sid_length) break;
    request.caller_sid =
        utf8_to_utf16(std::string(reinterpret_cast<const char*>(frame.data() + 12), sid_length));
    const BYTE* input = frame.data() + 16 + sid_length;
    request.input.assign(input, input + input_length);

    std::vector<BYTE> output;
    WipeGuard wipe_output(output);
    DWORD error = handler->control(request, output);
    if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
      if (output.size() > request.output_room) {
        error = ERROR_MORE_DATA;
        OPENSSL_cleanse(output.data() + request.output_room, output.size() - request.output_room);
        output.resize(request.output_room);
      }
    } else {
      OPENSSL_cleanse(output.data(), output.size());
      output.clear();
    }
    std::vector<BYTE> reply;
    WipeGuard wipe_reply(reply);
    reply.reserve(12 + output.size());
    put_u32(reply, static_cast<uint32_t>(8 + output.size()));
    put_u32(reply, error);
    put_u32(reply, static_cast<uint32_t>(output.size()));
    reply.insert(reply.end(), output.begin(), output.end());
    if (!write_all(fd, reply.data(), reply.size())) break;
  }
  connection->done = true;
}

void DeviceServer::Impl::reap_finished() {
  std::lock_guard<std::mutex> guard(lock);
  for (auto it = connections.begin(); it != connections.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      close((*it)->fd);
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

DeviceServer::DeviceServer(std::u16string name, std::shared_ptr<DeviceHandler> handler)
    : impl_(new Impl()) {
  impl_->name = std::move(name);
  impl_->handler = std::move(handler);
}

DeviceServer::~DeviceServer() {
  stop();
  if (impl_->listen_fd >= 0) {
    close(impl_->listen_fd);
    unlink(path_.c_str());
  }
  for (int fd : impl_->stop_pipe)
    if (fd >= 0) close(fd);
}

bool DeviceServer::listen(std::string* message) {
  if (!is_safe_name(impl_->name)) {
    *message = "device name not usable as a file name";
    return false;
  }
  std::string folder = root_subdir("devices");
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    *message = "device folder " + folder + " is not a folder of this user";
    return false;
  }
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
    *message = "cannot restrict " + folder + " to its owner";
    return false;
  }
  path_ = folder + "/" + utf16_to_utf8(impl_->name);
  sockaddr_un address;
  if (!make_address(path_, &address)) {
    *message = "socket path too long: " + path_;
    return false;
  }
  if (lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *message = path_ + " exists and is not a socket";
      return false;
    }
    DWORD error = 0;
    if (connect_socket(impl_->name, &error)) {
      *message = "another server already serves " + path_;
      return false;
    }
    unlink(path_.c_str());  // left by a server that is gone
  }
  if (pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) {
    *message = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *message = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path_.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    *message = "cannot serve " + path_ + ": " + std::strerror(errno);
    close(fd);
    unlink(path_.c_str());
    return false;
  }
  impl_->listen_fd = fd;
  return true;
}

void DeviceServer::run() {
  Impl& s = *impl_;
  for (;;) {
    pollfd fds[2] = {{s.listen_fd, POLLIN, 0}, {s.stop_pipe[0], POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN) != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int client = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (!peer_is_same_user(client)) {
      close(client);
      continue;
    }
    s.reap_finished();
    auto connection = std::make_unique<Impl::Connection>();
    connection->fd = client;
    Impl::Connection* raw = connection.get();
    std::lock_guard<std::mutex> guard(s.lock);
    s.connections.push_back(std::move(connection));
    raw->thread = std::thread([&s, raw] { s.serve(raw); });
  }
  // Wake every connection thread blocked in a read, then wait for them.
  {
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto& c : s.connections) shutdown(c->fd, SHUT_RDWR);
  }
  for (;;) {
    std::unique_ptr<Impl::Connection> c;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      if (s.connections.empty()) break;
      c = std::move(s.connections.front());
      s.connections.pop_front();
    }
    c->thread.join();
    close(c->fd);
  }
}

void DeviceServer::stop() {
  if (impl_->stop_pipe[1] >= 0) {
    BYTE byte = 1;
    ssize_t ignored = write(impl_->stop_pipe[1], &byte, 1);
    (void)ignored;
  }
}

}  // namespace zph::platform

extern "C" BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer,
                                DWORD inBufferSize, LPVOID outBuffer, DWORD outBufferSize,
                                LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  using namespace zph::platform;
  if (overlapped != nullptr || bytesReturned == nullptr ||
      (inBuffer == nullptr && inBufferSize != 0) || (outBuffer == nullptr && outBufferSize != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *bytesReturned = 0;
  auto object = handle_lookup_as<DeviceObject>(device);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DeviceRequest request;
  WipeGuard wipe_input(request.input);
  request.caller_sid = device_caller_sid();
  request.code = ioControlCode;
  request.output_room = outBufferSize;
  // Input and output may be one buffer: the input is taken before any output is written.
  const BYTE* input = static_cast<const BYTE*>(inBuffer);
  if (inBufferSize != 0) request.input.assign(input, input + inBufferSize);
  std::vector<BYTE> output;
  WipeGuard wipe_output(output);
  DWORD error = object->control(request, output);
  if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) {
    SetLastError(error);
    return FALSE;
  }
  size_t delivered = output.size() < outBufferSize ? output.size() : outBufferSize;
  if (delivered != 0) std::memcpy(outBuffer, output.data(), delivered);
  *bytesReturned = static_cast<DWORD>(delivered);
  if (error == ERROR_MORE_DATA || output.size() > outBufferSize) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
