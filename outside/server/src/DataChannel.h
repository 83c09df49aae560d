// The data channel's far end: takes each "dc_request", has the server answer it, keeps the
// answer under the request's correlation id and signals the request's event; the answer mode
// pushed by a test shapes the next answer.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "AnswerBook.h"
#include "EventSignal.h"
#include "server/ServerStore.h"

namespace zph::server {

// The answer types of the data channel.
constexpr char kGetUserListRsp[] = "GetUserListRsp";
constexpr char kInitSmartcardUserRsp[] = "InitSmartcardUserRsp";
constexpr char kInitOsTokenUserRsp[] = "InitOStokenUserRsp";
constexpr char kSendingDataFailed[] = "Sending data failed. Cease and return error.";
constexpr int32_t kSendingDataFailedCode = 10101;

class DataChannel {
 public:
  explicit DataChannel(ServerStore& store) : store_(store) {}

  int32_t dc_request(const std::u16string& message_id, const std::string& payload,
                     int64_t correlation_id, const std::u16string& protobuf_type,
                     const std::u16string& event_name);
  std::string get_dc_response(int64_t serial) { return book_.take(serial); }

  void push_mode(ModeEntry mode) { book_.push_mode(mode); }
  int64_t pending_modes() { return book_.pending_modes(); }
  bool await_answer(int64_t serial, uint32_t timeout_ms) { return book_.await(serial, timeout_ms); }
  int64_t signal_count(const std::u16string& event_name) { return signals_.count(event_name); }

 private:
  // The answer envelope's pb_load for a request of the given type, as the mode shapes it;
  // nullopt when the server gives no answer.
  std::optional<std::string> answer_payload(const std::u16string& type, const std::string& payload,
                                            const ModeEntry& mode);
  void deliver(int64_t serial, std::string envelope, const std::u16string& event_name,
               const ModeEntry& mode);

  ServerStore& store_;
  std::mutex store_mutex_;  // the store is used by one request at a time
  EventSignal signals_;
  AnswerBook book_;  // last: its timer thread is joined before the signaller goes
};

// The NkZqProtoBuf envelope of an answer.
std::string make_envelope(const std::string& data_type, const std::string& pb_load, int64_t serial,
                          const ModeEntry& mode);

}  // namespace zph::server
