// The data channel forwarded to the management-server stand-in (zph-serverd), which signals
// the request's event itself when the answer is kept.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "DcForwarder.h"

namespace zph::server {
class ServerLink;
}

namespace zph::host {

// Keeps one link to the daemon for all its calls, as the agent keeps its server channel open;
// the calls take turns on it.
class ServerLinkForwarder final : public DcForwarder {
 public:
  ServerLinkForwarder();
  ~ServerLinkForwarder() override;
  ServerLinkForwarder(const ServerLinkForwarder&) = delete;
  ServerLinkForwarder& operator=(const ServerLinkForwarder&) = delete;

  int32_t dc_request(const std::u16string& message_id, const std::string& payload,
                     int64_t correlation_id, const std::u16string& protobuf_type,
                     const std::u16string& event_name) override;
  int32_t get_dc_response(int64_t serial, std::string& answer) override;

 private:
  // The kept link, made again when the root (and so the daemon's socket) changed. Caller
  // holds mutex_.
  server::ServerLink& link();

  std::mutex mutex_;
  std::string socket_path_;
  std::unique_ptr<server::ServerLink> link_;
};

}  // namespace zph::host
