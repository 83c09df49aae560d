#include "ServerLinkForwarder.h"

#include "server/ServerLink.h"

namespace zph::host {

// A link is one connection and not thread-safe: each call gets its own.
int32_t ServerLinkForwarder::dc_request(const std::u16string& message_id,
                                        const std::string& payload, int64_t correlation_id,
                                        const std::u16string& protobuf_type,
                                        const std::u16string& event_name) {
  server::ServerLink link;
  return link.dc_request(message_id, payload, correlation_id, protobuf_type, event_name);
}

int32_t ServerLinkForwarder::get_dc_response(int64_t serial, std::string& answer) {
  server::ServerLink link;
  return link.get_dc_response(serial, answer);
}

}  // namespace zph::host
