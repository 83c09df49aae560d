// The data channel forwarded to the management-server stand-in (zph-serverd), which signals
// the request's event itself when the answer is kept.
#pragma once

#include "DcForwarder.h"

namespace zph::host {

class ServerLinkForwarder final : public DcForwarder {
 public:
  int32_t dc_request(const std::u16string& message_id, const std::string& payload,
                     int64_t correlation_id, const std::u16string& protobuf_type,
                     const std::u16string& event_name) override;
  int32_t get_dc_response(int64_t serial, std::string& answer) override;
};

}  // namespace zph::host
