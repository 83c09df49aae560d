// The data-channel link to the management-server stand-in (zph-serverd).
//
// The daemon serves a UNIX socket, by default $ZPH_ROOT/services/server.sock (0600 in a 0700
// folder; only peers of the daemon's own uid are served). This header has no protobuf
// dependency so that a process holding the system's generated messages can link it.
//
// Wire form, both directions: a frame is a 32-bit little-endian length followed by that many
// bytes. A request frame starts with one op byte; a reply frame starts with a 32-bit status
// (the operation's result code). Fields: "bytes" are a 32-bit length and the bytes, integers
// are little-endian. Wide texts travel as their UTF-16LE bytes.
#pragma once

#include <cstdint>
#include <string>

namespace zph::server {

enum class LinkOp : uint8_t {
  // bytes message_id, bytes payload, i64 correlation_id, bytes protobuf_type, bytes event_name
  // -> status
  DcRequest = 1,
  // i64 serial -> status, bytes answer (empty: no answer)
  GetDcResponse = 2,
  // u32 mode, i64 value -> status
  PushAnswerMode = 3,
  // i64 serial, u32 timeout ms -> status 0 when an answer is waiting, else WAIT_TIMEOUT
  AwaitAnswer = 4,
  // bytes event_name -> status, i64 number of times the daemon signalled that event
  SignalCount = 5,
  // -> status, i64 number of pushed answer modes that no request has taken yet
  PendingModes = 6,
};

// How the daemon answers a request that has an answer. Each pushed mode serves the next such
// request, in order; with none pushed the answer is normal.
enum class AnswerMode : uint32_t {
  Normal = 0,
  Late = 1,       // value: the delay in ms; other requests are served meanwhile
  Never = 2,      // no answer is kept and nothing is signalled
  Error = 3,      // value: the server's error code; 10101 is the channel's failure report
  NoType = 4,     // an envelope without data_type
  NoPayload = 5,  // an envelope without pb_load
};

// Result codes of the link (HRESULT values as the core service reports them).
constexpr int32_t kLinkOk = 0;
constexpr int32_t kLinkInvalidArg = static_cast<int32_t>(0x80070057u);  // E_INVALIDARG
constexpr int32_t kLinkUnavailable = static_cast<int32_t>(0x800706BAu);  // server unavailable
constexpr int32_t kLinkProtocolError = static_cast<int32_t>(0x8007000Du);  // bad frame
constexpr int32_t kLinkWaitTimeout = 0x102;

// Message ids and protobuf types of the data channel.
constexpr char16_t kProtoBufReqMessageId[] = u"QOLM____4000_ProtoBufReqType";
constexpr char16_t kOsTokenInitMessageId[] = u"QOLM__4000_OStokenInitReq";

// One client connection; each call is one request and one reply. Not thread-safe: give each
// thread its own link. Every operation answers kLinkUnavailable when the daemon cannot be
// reached.
class ServerLink {
 public:
  // The default socket under the current root.
  static std::string default_socket_path();

  explicit ServerLink(std::string socket_path = default_socket_path());
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  int32_t dc_request(const std::u16string& message_id, const std::string& payload,
                     int64_t correlation_id, const std::u16string& protobuf_type,
                     const std::u16string& event_name);
  // The next answer kept for the serial number; empty when there is none.
  int32_t get_dc_response(int64_t serial, std::string& answer);

  // Test controls.
  int32_t push_answer_mode(AnswerMode mode, int64_t value = 0);
  // Blocks until an answer for the serial is kept or the time-out passes; takes nothing.
  int32_t await_answer(int64_t serial, uint32_t timeout_ms);
  int32_t signal_count(const std::u16string& event_name, int64_t& count);
  int32_t pending_modes(int64_t& count);

 private:
  int32_t call(const std::string& request, std::string& reply_body);
  // A call whose reply is a status and a count.
  int32_t call_for_count(const std::string& request, int64_t& count);

  std::string socket_path_;
  int fd_ = -1;
};

}  // namespace zph::server
