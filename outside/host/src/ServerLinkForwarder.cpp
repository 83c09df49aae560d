#include "ServerLinkForwarder.h"

#include "server/ServerLink.h"

namespace zph::host {

ServerLinkForwarder::ServerLinkForwarder() = default;

ServerLinkForwarder::~ServerLinkForwarder() = default;

server::ServerLink& ServerLinkForwarder::link() {
  std::string path = server::ServerLink::default_socket_path();
  if (link_ == nullptr || path != socket_path_) {
    link_ = std::make_unique<server::ServerLink>(path);
    socket_path_ = std::move(path);
  }
  return *link_;
}

int32_t ServerLinkForwarder::dc_request(const std::u16string& message_id,
                                        const std::string& payload, int64_t correlation_id,
                                        const std::u16string& protobuf_type,
                                        const std::u16string& event_name) {
  std::lock_guard<std::mutex> hold(mutex_);
  return link().dc_request(message_id, payload, correlation_id, protobuf_type, event_name);
}

int32_t ServerLinkForwarder::get_dc_response(int64_t serial, std::string& answer) {
  std::lock_guard<std::mutex> hold(mutex_);
  return link().get_dc_response(serial, answer);
}

}  // namespace zph::host
