/*
 * Takes a client's request, has the matching exchange work on the store, and leaves the wrapped
 * answer in the book under the correlation id, then signals the client's event. Uploads end
 * without an answer. One pushed mode is used up per request that expects an answer, and it can
 * replace, strip, delay or drop that answer. Store work is serialised by store_mutex_, which is
 * released before delivery.
 */
#include "DataChannel.h"

#include <cstdio>

#include "OsTokenInit.h"
#include "UserExchange.h"
#include "proto/NkZqDCBuffer.pb.h"

namespace zph::server {

namespace {

constexpr char16_t kGetUserListReq[] = u"GetUserListReq";
constexpr char16_t kUpdateUsersRequest[] = u"UpdateUsersRequest";
constexpr char16_t kInitSmartcardUserReq[] = u"InitSmartcardUserReq";
constexpr char16_t kInitOsTokenUserReq[] = u"InitOStokenUserReq";

std::string error_text(int64_t code) { return "Server error " + std::to_string(code) + "."; }

}  // namespace

// NoType and NoPayload leave their field unset rather than empty. The partial serialisation does
// not insist on required fields, so such an envelope can still be written.
std::string make_envelope(const std::string& data_type, const std::string& pb_load,
                          int64_t serial, const ModeEntry& mode) {
  NkZqProtoBuf envelope;
  if (mode.mode != AnswerMode::NoType) envelope.set_data_type(data_type);
  envelope.set_version("1");
  if (mode.mode != AnswerMode::NoPayload) envelope.set_pb_load(pb_load);
  envelope.set_serial_number(static_cast<int32_t>(serial));
  return envelope.SerializePartialAsString();
}

namespace {

std::string user_list_error(int32_t code, const std::string& text) {
  records::ZPHUserDataRecordsResponse response;
  // Calling the mutable accessors marks both sub-messages as present though they are empty, so a
  // reader finds them even in an error answer.
  response.mutable_records();
  response.mutable_requests();
  response.set_errorcode(code);
  response.set_errortext(text);
  return response.SerializePartialAsString();
}

std::string smartcard_error(int32_t code, const std::string& text) {
  return UserExchange::refusal(code, text).SerializePartialAsString();
}

}  // namespace

// Yields the serialised answer for one request type, or nullopt when the smartcard exchange
// chooses to stay silent. Failures become an answer of the type the client expects, so it can read
// the refusal.
std::optional<std::string> DataChannel::answer_payload(const std::u16string& type,
                                                       const std::string& payload,
                                                       const ModeEntry& mode) {
  const bool os_token = type == kInitOsTokenUserReq;
  const bool smartcard = type == kInitSmartcardUserReq;
  // A pushed error is answered before the lock is taken, so the store is neither read nor changed.
  // An OS token refusal takes no code; the number appears only in its text, such as "Server error
  // 5."
  if (mode.mode == AnswerMode::Error) {
    const auto code = static_cast<int32_t>(mode.value);
    const std::string text = error_text(mode.value);
    if (os_token) return OsTokenInit::refusal(payload, text).SerializePartialAsString();
    return smartcard ? smartcard_error(code, text) : user_list_error(code, text);
  }
  // Held until the function returns, so requests on other threads cannot mix their store work with
  // this one.
  std::lock_guard<std::mutex> lock(store_mutex_);
  try {
    if (os_token) return OsTokenInit(store_).answer(payload).SerializePartialAsString();
    if (smartcard) {
      const auto answer = UserExchange(store_).init_smartcard(payload);
      if (!answer) return std::nullopt;
      return answer->SerializePartialAsString();
    }
    // Every type other than the two above ends here; dc_request has already turned away unknown
    // types.
    return UserExchange(store_).answer_user_list(payload).SerializePartialAsString();
  } catch (const std::exception& e) {
    // A store failure is the server's own error; its detail stays in the server's log.
    std::fprintf(stderr, "zph-serverd: store failure: %s\n", e.what());
    const std::string text = "The server failed.";
    if (os_token) return OsTokenInit::refusal(payload, text).SerializePartialAsString();
    return smartcard ? smartcard_error(kServerErrorBase, text)
                     : user_list_error(kServerErrorBase, text);
  }
}

// Returns kLinkOk once a request is accepted, even if the store fails or no answer will follow;
// the client learns the outcome from the answer itself. Only an unknown pairing of message id and
// type gives kLinkInvalidArg.
int32_t DataChannel::dc_request(const std::u16string& message_id, const std::string& payload,
                                int64_t correlation_id, const std::u16string& protobuf_type,
                                const std::u16string& event_name) {
  const bool protobuf_request = message_id == kProtoBufReqMessageId;
  const bool os_token_request = message_id == kOsTokenInitMessageId;
  std::string answer_type;
  // Handled ahead of take_mode, so an upload leaves a pushed mode in place for the next request
  // that is answered. A store failure is logged and not reported to the caller.
  if (protobuf_request && protobuf_type == kUpdateUsersRequest) {
    std::lock_guard<std::mutex> lock(store_mutex_);
    try {
      UserExchange(store_).accept_updates(payload);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zph-serverd: store failure: %s\n", e.what());
    }
    return kLinkOk;  // no answer comes back for an upload
  }
  if (protobuf_request && protobuf_type == kGetUserListReq) {
    answer_type = kGetUserListRsp;
  } else if (protobuf_request && protobuf_type == kInitSmartcardUserReq) {
    answer_type = kInitSmartcardUserRsp;
  } else if (os_token_request && protobuf_type == kInitOsTokenUserReq) {
    // The OS token request needs its own message id; the same type under the protobuf id is
    // refused.
    answer_type = kInitOsTokenUserRsp;
  } else {
    return kLinkInvalidArg;
  }

  // Taken only after the type is known to be valid, so a refused request does not use up a mode. A
  // request that then stays silent has used its mode.
  const ModeEntry mode = book_.take_mode();
  std::string envelope;
  // This one code imitates a failed transmission: the envelope gets a different type and a plain
  // sentence as payload, and the store is not touched. Other error codes go through
  // answer_payload.
  if (mode.mode == AnswerMode::Error && mode.value == kSendingDataFailedCode) {
    envelope = make_envelope(kSendingDataFailed, "Sending the request to the server failed.",
                             correlation_id, mode);
  } else {
    const auto answer = answer_payload(protobuf_type, payload, mode);
    if (!answer) return kLinkOk;  // the server keeps silent: the client times out
    envelope = make_envelope(answer_type, *answer, correlation_id, mode);
  }
  deliver(correlation_id, std::move(envelope), event_name, mode);
  return kLinkOk;
}

void DataChannel::deliver(int64_t serial, std::string envelope, const std::u16string& event_name,
                          const ModeEntry& mode) {
  // The request has already been carried out by now, so any change it made to the store stays;
  // only the answer is lost.
  if (mode.mode == AnswerMode::Never) return;
  // The event name is captured by copy because a late signal runs on the book's timer thread after
  // this call has returned. The channel itself is captured by pointer and must still exist then.
  auto signal = [this, event_name] {
    if (!event_name.empty() && !signals_.signal(event_name))
      std::fprintf(stderr, "zph-serverd: no one waits on the answer's event\n");
  };
  // A delay of zero or less is delivered at once. Larger values are capped to fit 32 bits:
  // 5000000000 becomes 4294967295 milliseconds.
  if (mode.mode == AnswerMode::Late && mode.value > 0) {
    book_.keep_later(serial, std::move(envelope),
                     static_cast<uint32_t>(std::min<int64_t>(mode.value, UINT32_MAX)), signal);
  } else {
    // The book files the answer before it runs the signal, so a client woken by the event finds
    // it. Here the signal is sent on the calling thread, before dc_request returns.
    book_.keep(serial, std::move(envelope), signal);
  }
}

}  // namespace zph::server
