#include "LinkServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "LinkWire.h"

namespace zph::server {

namespace {

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool someone_listens(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return up;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

std::string status_only(int32_t status) {
  WireWriter w;
  w.i32(status);
  return w.data();
}

}  // namespace

LinkServer::LinkServer(DataChannel& channel, std::string socket_path)
    : channel_(channel), socket_path_(std::move(socket_path)) {
  const sockaddr_un addr = socket_address(socket_path_);
  const auto slash = socket_path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = socket_path_.substr(0, slash);
    ::mkdir(folder.c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
  }
  if (someone_listens(addr)) throw std::runtime_error("another server already serves " + socket_path_);
  ::unlink(socket_path_.c_str());  // a stale socket of a daemon that died
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const mode_t old_mask = ::umask(077);
  const bool bound = listen_fd_ >= 0 &&
                     ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::umask(old_mask);
  if (!bound || ::chmod(socket_path_.c_str(), 0600) != 0 || ::listen(listen_fd_, 64) != 0) {
    const std::string reason = std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    throw std::runtime_error("cannot listen on " + socket_path_ + ": " + reason);
  }
}

LinkServer::~LinkServer() {
  stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& [id, t] : threads_) t.join();
  ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void LinkServer::stop() {
  const char byte = 1;
  if (::write(stop_pipe_[1], &byte, 1) < 0) {
    // The pipe is full only when stop was already requested.
  }
}

void LinkServer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("zph-serverd: poll");
      break;
    }
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    reap();
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!peer_is_us(fd)) {
      std::fprintf(stderr, "zph-serverd: refused a peer of another user\n");
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.insert(fd);
    const uint64_t id = next_id_++;
    threads_.emplace(id, std::thread([this, id, fd] { serve(id, fd); }));
  }
}

void LinkServer::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint64_t id : ended_) {
      const auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    ended_.clear();
  }
  for (auto& t : done) t.join();  // each has left serve() or is about to
}

void LinkServer::serve(uint64_t id, int fd) {
  std::string request;
  while (read_frame(fd, request)) {
    if (!write_frame(fd, handle(request))) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(fd);
  ::close(fd);
  ended_.push_back(id);
}

std::string LinkServer::handle(const std::string& request) {
  WireReader r(request);
  const auto op = static_cast<LinkOp>(r.u8());
  switch (op) {
    case LinkOp::DcRequest: {
      const std::string message_id = r.bytes();
      const std::string payload = r.bytes();
      const int64_t correlation_id = r.i64();
      const std::string type = r.bytes();
      const std::string event_name = r.bytes();
      if (!r.ok() || !r.at_end()) return status_only(kLinkProtocolError);
      return status_only(channel_.dc_request(from_utf16le_bytes(message_id), payload,
                                             correlation_id, from_utf16le_bytes(type),
                                             from_utf16le_bytes(event_name)));
    }
    case LinkOp::GetDcResponse: {
      const int64_t serial = r.i64();
      if (!r.ok() || !r.at_end()) return status_only(kLinkProtocolError);
      WireWriter w;
      w.i32(kLinkOk).bytes(channel_.get_dc_response(serial));
      return w.data();
    }
    case LinkOp::PushAnswerMode: {
      const uint32_t mode = r.u32();
      const int64_t value = r.i64();
      if (!r.ok() || !r.at_end() || mode > static_cast<uint32_t>(AnswerMode::NoPayload))
        return status_only(kLinkInvalidArg);
      channel_.push_mode({static_cast<AnswerMode>(mode), value});
      return status_only(kLinkOk);
    }
    case LinkOp::AwaitAnswer: {
      const int64_t serial = r.i64();
      const uint32_t timeout_ms = r.u32();
      if (!r.ok() || !r.at_end()) return status_only(kLinkProtocolError);
      return status_only(channel_.await_answer(serial, timeout_ms) ? kLinkOk : kLinkWaitTimeout);
    }
    case LinkOp::SignalCount: {
      const std::string name = r.bytes();
      if (!r.ok() || !r.at_end()) return status_only(kLinkProtocolError);
      WireWriter w;
      w.i32(kLinkOk).i64(channel_.signal_count(from_utf16le_bytes(name)));
      return w.data();
    }
    case LinkOp::PendingModes: {
      if (!r.ok() || !r.at_end()) return status_only(kLinkProtocolError);
      WireWriter w;
      w.i32(kLinkOk).i64(channel_.pending_modes());
      return w.data();
    }
  }
  return status_only(kLinkInvalidArg);
}

}  // namespace zph::server
