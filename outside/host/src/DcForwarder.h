// Where the core service sends the agent data channel's traffic ("dc_request",
// "get_dc_response"). Implementations are called from several threads at once.
#pragma once

#include <cstdint>
#include <string>

namespace zph::host {

class DcForwarder {
 public:
  virtual ~DcForwarder() = default;
  // The status the core service reports for the request.
  virtual int32_t dc_request(const std::u16string& message_id, const std::string& payload,
                             int64_t correlation_id, const std::u16string& protobuf_type,
                             const std::u16string& event_name) = 0;
  // The answer kept for the serial number; empty when there is none.
  virtual int32_t get_dc_response(int64_t serial, std::string& answer) = 0;
};

}  // namespace zph::host
