#include "server/ServerLink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "LinkWire.h"
#include "platform/settings.h"

namespace zph::server {

std::string ServerLink::default_socket_path() {
  return zph::platform::root() + "/services/server.sock";
}

ServerLink::ServerLink(std::string socket_path) : socket_path_(std::move(socket_path)) {}

ServerLink::~ServerLink() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// A kept connection the daemon has closed (it was restarted) reads as ready: the daemon never
// writes unasked.
bool closed_by_peer(int fd) {
  pollfd ready = {fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) != 0;
}

}  // namespace

int32_t ServerLink::call(const std::string& request, std::string& reply_body) {
  // A kept connection found closed is replaced before the request goes out; a request that
  // was sent and failed is not sent again.
  if (fd_ >= 0 && closed_by_peer(fd_)) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof(addr.sun_path)) return kLinkUnavailable;
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return kLinkUnavailable;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
      return kLinkUnavailable;
    }
  }
  if (write_frame(fd_, request) && read_frame(fd_, reply_body)) return kLinkOk;
  ::close(fd_);
  fd_ = -1;
  return kLinkUnavailable;
}

namespace {

// The reply's status, or kLinkProtocolError when the reply is shorter than its fields.
int32_t reply_status(WireReader& reader) {
  const int32_t status = reader.i32();
  return reader.ok() ? status : kLinkProtocolError;
}

}  // namespace

int32_t ServerLink::dc_request(const std::u16string& message_id, const std::string& payload,
                               int64_t correlation_id, const std::u16string& protobuf_type,
                               const std::u16string& event_name) {
  WireWriter w;
  w.u8(static_cast<uint8_t>(LinkOp::DcRequest))
      .bytes(utf16le_bytes(message_id))
      .bytes(payload)
      .i64(correlation_id)
      .bytes(utf16le_bytes(protobuf_type))
      .bytes(utf16le_bytes(event_name));
  std::string reply;
  if (int32_t hr = call(w.data(), reply); hr != kLinkOk) return hr;
  WireReader r(reply);
  return reply_status(r);
}

int32_t ServerLink::get_dc_response(int64_t serial, std::string& answer) {
  WireWriter w;
  w.u8(static_cast<uint8_t>(LinkOp::GetDcResponse)).i64(serial);
  std::string reply;
  if (int32_t hr = call(w.data(), reply); hr != kLinkOk) return hr;
  WireReader r(reply);
  const int32_t status = reply_status(r);
  std::string bytes = r.bytes();
  if (!r.ok()) return kLinkProtocolError;
  answer = std::move(bytes);
  return status;
}

int32_t ServerLink::push_answer_mode(AnswerMode mode, int64_t value) {
  WireWriter w;
  w.u8(static_cast<uint8_t>(LinkOp::PushAnswerMode)).u32(static_cast<uint32_t>(mode)).i64(value);
  std::string reply;
  if (int32_t hr = call(w.data(), reply); hr != kLinkOk) return hr;
  WireReader r(reply);
  return reply_status(r);
}

int32_t ServerLink::await_answer(int64_t serial, uint32_t timeout_ms) {
  WireWriter w;
  w.u8(static_cast<uint8_t>(LinkOp::AwaitAnswer)).i64(serial).u32(timeout_ms);
  std::string reply;
  if (int32_t hr = call(w.data(), reply); hr != kLinkOk) return hr;
  WireReader r(reply);
  return reply_status(r);
}

int32_t ServerLink::pending_modes(int64_t& count) {
  WireWriter w;
  w.u8(static_cast<uint8_t>(LinkOp::PendingModes));
  return call_for_count(w.data(), count);
}

int32_t ServerLink::signal_count(const std::u16string& event_name, int64_t& count) {
  WireWriter w;
  w.u8(static_cast<uint8_t>(LinkOp::SignalCount)).bytes(utf16le_bytes(event_name));
  return call_for_count(w.data(), count);
}

int32_t ServerLink::call_for_count(const std::string& request, int64_t& count) {
  std::string reply;
  if (int32_t hr = call(request, reply); hr != kLinkOk) return hr;
  WireReader r(reply);
  const int32_t status = reply_status(r);
  const int64_t n = r.i64();
  if (!r.ok()) return kLinkProtocolError;
  count = n;
  return status;
}

}  // namespace zph::server
