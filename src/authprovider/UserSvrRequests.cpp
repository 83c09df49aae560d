/*
 * Carries user requests to the server and applies the answers to the user store. A calling thread
 * fills the one request slot and, if given a time-out, sleeps on a Waiter on its own stack. The
 * worker thread sends the request, fetches the answer when the answer event fires, stores the
 * records and releases the Waiter. Slot, correlation id, Waiter pointer and last error are shared
 * under m_lock, while m_varsMutex admits one waiting caller at a time. The two static OS-token
 * methods use neither worker nor lock: one sends, the other handles the answer.
 */
#include "authprovider/UserSvrRequests.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "audit/AuditEventManager.h"
#include "base/Context.h"
#include "base/Exceptions.h"
#include "clients/JX_core_com.h"
#include "framework/QL_mutex_lock.h"
#include "framework/QL_string.h"
#include "framework/QL_trace.h"
#include "platform/synch.h"
#include "platform/threads.h"
#include "proto/InitializeToken.pb.h"
#include "proto/NkZqDCBuffer.pb.h"
#include "proto/UserProtocolBuffer.pb.h"
#include "user/UserService.h"

namespace vyr::zph::authprovider {

namespace {

namespace channel = com::varnok::zph::protocolBuffers;

constexpr char16_t kProtoBufReqMessageId[] = u"QOLM____4000_ProtoBufReqType";
constexpr char16_t kOsTokenInitMessageId[] = u"QOLM__4000_OStokenInitReq";
constexpr char16_t kOsTokenInitType[] = u"InitOStokenUserReq";
constexpr char16_t kAnswerEventBase[] = u"{7D8F3A02-E55A-409D-A09B-4FFF5A40A537}";

constexpr char kGetUserListReq[] = "GetUserListReq";
constexpr char kUpdateUsersRequest[] = "UpdateUsersRequest";
constexpr char kInitSmartcardUserReq[] = "InitSmartcardUserReq";
constexpr char kGetUserListRsp[] = "GetUserListRsp";
constexpr char kInitSmartcardUserRsp[] = "InitSmartcardUserRsp";
constexpr char kInitOsTokenUserRsp[] = "InitOStokenUserRsp";
// Serves as a message type in dispatch, not as display text, so its wording must stay exactly as
// the sender writes it.
constexpr char kSendingDataFailed[] = "Sending data failed. Cease and return error.";

constexpr int kErrorBase = 9000;
// Also stands for local failures that carry no code of their own, such as an unknown exception in
// the worker.
constexpr int kUnrecognisedServerError = 10100;
constexpr int kSendingFailed = 10101;

constexpr int kEventAuthSuccess = 20510;
constexpr int kEventAuthFailure = 20511;

const WCHAR* const kClassName = u"vyr::zph::authprovider::UserSvrRequests";

// Ids the server keeps answers under, unique in the machine: the tick count keeps one
// process's ids rising, the counter parts two posts within one tick (or under a stopped
// clock), and the process id in the low bits parts processes.
uint64_t next_correlation_id() {
  // With last at 0, tick 1000 and process 5, the first id is 1000 * 4194304 + 5 = 4194304005. A
  // second post in the same tick takes max(1001, 1000) = 1001 and gets 4198498309.
  static std::atomic<uint64_t> last{0};
  const uint64_t tick = GetTickCount64();
  uint64_t previous = last.load();
  uint64_t next = 0;
  do {
    next = std::max(previous + 1, tick);
  } while (!last.compare_exchange_weak(previous, next));
  constexpr unsigned kProcessBits = 22;
  const uint64_t process = GetCurrentProcessId() & ((1u << kProcessBits) - 1);
  // Keeps the id positive as a signed 64-bit serial number.
  return ((next << kProcessBits) | process) & 0x7FFFFFFFFFFFFFFFull;
}

// The answer event's name: the channel's event name, the process and a per-process count.
std::u16string next_answer_event_name() {
  // Counted from 1, so the first object of process 0x1A2C gets a name ending in "-00001A2C-1".
  static std::atomic<unsigned> objects{0};
  const QL_stringf name(u"%s-%08X-%u", kAnswerEventBase,
                        static_cast<unsigned>(GetCurrentProcessId()), ++objects);
  return std::u16string(name.wstr());
}

std::u16string wide(const std::string& narrow) {
  const QL_string text(narrow.c_str());
  // Building a std::u16string from a null pointer is undefined, hence the empty text in its place.
  return std::u16string(text.wstr() != nullptr ? text.wstr() : u"");
}

// Joins byte pairs, low byte first: 41 00 becomes 0x0041. The bound i + 1 < size drops an odd last
// byte and lets empty input through as empty text, without the underflow that size() - 1 would
// give.
std::u16string from_utf16_bytes(const std::string& bytes) {
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  return text;
}

// Runs one store operation of the worker; a failure is traced and answered in code and text.
bool run_store_operation(const char* what, const std::function<void()>& operation, int& code,
                         std::string& text) {
  // On success code and text stay untouched. No exception leaves this function, so the worker can
  // go on to release its caller after a failed store.
  try {
    operation();
    return true;
  } catch (const base::ExceptionStack& e) {
    QL_trace_message(kClassName,
                     u"%S Error %i reported by database when trying to run %S: error message "
                     u"\"%s\"\n",
                     e.getName().c_str(), static_cast<int>(e.getErrorCode()), what,
                     wide(e.what()).c_str());
    code = static_cast<int>(e.getErrorCode());
    text = e.what();
  } catch (...) {
    QL_trace_message(kClassName, u"Unknown error thrown by %S.\n", what);
    code = kUnrecognisedServerError;
    text = std::string("Unknown error thrown by ") + what + ".";
  }
  return false;
}

// Wipes one string field of a message in place when it goes, before the message frees the
// field: the OS-token answer carries the protected key through each of its layers.
class FieldWipe {
 public:
  explicit FieldWipe(std::function<std::string*()> field) : m_field(std::move(field)) {}
  ~FieldWipe() {
    // The field is looked up now rather than at construction, because parsing may have replaced or
    // moved the string since. A null pointer means there is nothing to wipe.
    std::string* text = m_field();
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimised away.
    if (text != nullptr && !text->empty()) OPENSSL_cleanse(&(*text)[0], text->size());
  }
  FieldWipe(const FieldWipe&) = delete;
  FieldWipe& operator=(const FieldWipe&) = delete;

 private:
  std::function<std::string*()> m_field;
};

}  // namespace

UserSvrRequests::UserSvrRequests(user::UserService* service)
    : m_service(service),
      m_startedEvent(nullptr, false, false),
      m_requestEvent(nullptr, false, false),
      m_answerEventName(next_answer_event_name()),
      m_killEvent(nullptr, false, false),
      m_varsMutex(u"UserSvrVarsMutex", false, false) {
  QL_trace(u"vyr::zph::authprovider::UserSvrRequests::UserSvrRequests", 0);
  m_answerEvent = std::make_unique<QL_event>(m_answerEventName.c_str(), true, false);
  // Without any one of these handles a caller or the worker could wait on nothing, so construction
  // fails as a whole. No thread exists yet, so there is none to stop.
  if (m_startedEvent.handle() == nullptr || m_requestEvent.handle() == nullptr ||
      m_killEvent.handle() == nullptr || m_answerEvent->handle() == nullptr ||
      m_varsMutex.handle() == nullptr)
    throw base::InitialisationFailure("Unable to create the server request's events", ZPH_FILE,
                                      __LINE__);
  m_requestEvent.reset();
  m_killEvent.reset();
}

UserSvrRequests::~UserSvrRequests() {
  QL_trace(u"vyr::zph::authprovider::UserSvrRequests::~UserSvrRequests", 0);
  // The order matters: the waiting caller is let go first, then the worker is told to end and
  // waited for, since it uses this object's members until it returns. A store or send in progress
  // is finished first, so destruction can take that long.
  release_client();
  if (m_worker.handle() != nullptr) {
    m_killEvent.set();
    WaitForSingleObject(m_worker.handle(), INFINITE);
    m_worker.store(nullptr);
  }
}

bool UserSvrRequests::userrequest_wait(const std::string& payload, unsigned timeoutMs) {
  QL_trace(u"vyr::zph::authprovider::UserSvrRequests::userrequest_wait", 0);
  return post_and_wait(kGetUserListReq, payload, timeoutMs);
}

bool UserSvrRequests::initialise_sc_wait(const std::string& payload, unsigned timeoutMs) {
  QL_trace(u"vyr::zph::authprovider::UserSvrRequests::initialise_sc_wait", 0);
  return post_and_wait(kInitSmartcardUserReq, payload, timeoutMs);
}

bool UserSvrRequests::send_users_to_server(const std::string& payload) {
  QL_trace(u"vyr::zph::authprovider::UserSvrRequests::send_users_to_server", 0);
  return post_and_wait(kUpdateUsersRequest, payload, 0);
}

bool UserSvrRequests::server_receive(const std::string& type, const std::string& payload,
                                     uint64_t correlationId) {
  QL_trace(u"vyr::zph::authprovider::UserSvrRequests::server_receive", 0);
  // An answer to an earlier request carries an older id and is turned away here.
  if (correlationId != this->correlationId()) return false;
  // The answer travels through the request slot, and dispatch tells it from a request by its type.
  // A time-out of 0 keeps the current id and Waiter, so the caller already waiting is the one
  // released. True means handed over, not yet processed.
  post_and_wait(type, payload, 0);
  return true;
}

void UserSvrRequests::getLastServerError(int& code, std::string& text) {
  QL_trace(u"vyr::zph::authprovider::UserSvrRequests::getLastServerError", 0);
  std::lock_guard<std::mutex> hold(m_lock);
  code = m_lastErrorCode;
  text = m_lastErrorText;
}

uint64_t UserSvrRequests::correlationId() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_correlationId;
}

void UserSvrRequests::release_client() {
  QL_trace(u"vyr::zph::authprovider::UserSvrRequests::release_client", 0);
  std::lock_guard<std::mutex> hold(m_lock);
  // With nobody waiting the error is left in place, where getLastServerError can still read it.
  if (m_waiter == nullptr) return;
  // The caller takes the error as it stands now; what the worker records later (the upload
  // that follows a user list) cannot reach it half-written.
  m_waiter->code = m_lastErrorCode;
  m_waiter->text = m_lastErrorText;
  // The error now belongs to the caller; getLastServerError reports 0 and an empty text until
  // something new fails.
  m_lastErrorCode = 0;
  m_lastErrorText.clear();
  m_waiter->released = true;
  // Signalled while m_lock is held: the Waiter lives on the caller's stack, and the caller needs
  // this lock to withdraw it, so it cannot vanish between these writes.
  m_waiter->event.set();
}

bool UserSvrRequests::wait(unsigned timeoutMs) {
  QL_trace(u"vyr::zph::authprovider::UserSvrRequests::wait", 0);
  Waiter* waiter = nullptr;
  {
    // The lock covers only the reading of the pointer. Waiting with it held would keep
    // release_client from ever getting in to set the event.
    std::lock_guard<std::mutex> hold(m_lock);
    waiter = m_waiter;
  }
  // Only the caller that installed the waiter removes it, after this wait.
  return waiter != nullptr && waiter->event.wait(timeoutMs);
}

bool UserSvrRequests::post_and_wait(const std::string& type, const std::string& payload,
                                    unsigned timeoutMs) {
  const WCHAR* const name = u"vyr::zph::authprovider::UserSvrRequests::post_and_wait";
  QL_trace(name, 0);
  // Runs before anything is posted, so a worker that cannot start throws here and leaves the slot
  // and the Waiter pointer as they were.
  create_thread();
  if (timeoutMs == 0) {
    {
      // The slot holds one request, not a queue. Neither the correlation id nor the last error is
      // renewed on this path, so a caller waiting meanwhile keeps its own.
      std::lock_guard<std::mutex> hold(m_lock);
      m_requestType = type;
      m_payload = payload;
    }
    m_requestEvent.set();
    return true;
  }

  bool released = false;
  int code = 0;
  std::string text;
  {
    // Held until the result is copied out, because m_waiter, the id and the error fields serve one
    // waiting caller. A second caller blocks here, and that time does not count against its
    // timeoutMs.
    QL_mutex_lock callers(&m_varsMutex);
    Waiter waiter;
    if (waiter.event.handle() == nullptr)
      throw base::InitialisationFailure("Unable to create the server request's wait event",
                                        ZPH_FILE, __LINE__);
    {
      // The Waiter and the new id are in place before the request event is set; otherwise the
      // worker could send under the old id or release while no Waiter is installed.
      std::lock_guard<std::mutex> hold(m_lock);
      m_correlationId = next_correlation_id();
      // A new request starts clean: an error recorded after an earlier release is not its own.
      m_lastErrorCode = 0;
      m_lastErrorText.clear();
      waiter.type = type;
      m_waiter = &waiter;
      m_requestType = type;
      m_payload = payload;
    }
    m_requestEvent.set();
    // The result is ignored on purpose: the event is also set when sending fails, so only the
    // released flag tells an answer from a failure.
    wait(timeoutMs);
    {
      std::lock_guard<std::mutex> hold(m_lock);
      // The pointer must go before this scope ends, or the worker would later write into a dead
      // stack object.
      m_waiter = nullptr;
      // A release that came just after the time ran out still counts.
      released = waiter.released;
      if (released) {
        code = waiter.code;
        text = waiter.text;
      }
    }
  }

  if (code == kErrorBase) {
    QL_trace_message(name, u"Translating ErrorBase (9000) to UnrecognisedServerError (10100)\n");
    code = kUnrecognisedServerError;
  }
  // Thrown after both locks are let go. A time-out leaves code at 0 and returns false; a release
  // with code 0 returns true; a release with 9000 throws with 10100 and the server's own text.
  if (code != 0) throw ServerException(text, ZPH_FILE, __LINE__, static_cast<uint32_t>(code));
  return released;
}

bool UserSvrRequests::worker_running() {
  // A zero wait only looks at the thread: WAIT_TIMEOUT means it still runs, while an ended thread
  // is signalled. create_thread can thus replace a worker that has returned.
  return m_worker.handle() != nullptr && WaitForSingleObject(m_worker.handle(), 0) == WAIT_TIMEOUT;
}

void UserSvrRequests::create_thread() {
  const WCHAR* const name = u"vyr::zph::authprovider::UserSvrRequests::create_thread";
  QL_trace(name, 0);
  if (worker_running()) return;
  m_worker.store(nullptr);
  HANDLE thread = CreateThread(nullptr, 0, thread_routine, this, 0, nullptr);
  if (thread == nullptr) {
    QL_trace_last_error(name);
    throw base::InitialisationFailure("Unable to start the server request thread", ZPH_FILE,
                                      __LINE__);
  }
  m_worker.store(thread);
  // A thread that ends before it is ready would otherwise be waited for without end.
  HANDLE started[2] = {m_startedEvent.handle(), thread};
  // If both handles are signalled the lower index is reported, so a worker that became ready and
  // then ended still counts as started.
  if (WaitForMultipleObjects(2, started, FALSE, INFINITE) != WAIT_OBJECT_0) {
    QL_trace_message(name, u"The server request thread ended before it was ready.\n");
    // The thread works on this object, so it must be over before its handle is given up and the
    // exception leaves.
    WaitForSingleObject(thread, INFINITE);
    m_worker.store(nullptr);
    throw base::InitialisationFailure("The server request thread did not start", ZPH_FILE,
                                      __LINE__);
  }
}

// CreateThread takes a plain function, so this static one turns the pointer passed as its
// parameter back into the object.
DWORD UserSvrRequests::thread_routine(LPVOID self) {
  return static_cast<UserSvrRequests*>(self)->thread_body();
}

DWORD UserSvrRequests::thread_body() {
  const WCHAR* const name = u"vyr::zph::authprovider::UserSvrRequests::thread_body";
  QL_trace(name, 0);
  enum { kRequest, kKill, kAnswer };
  // The order must match the enum above. It also sets priority, as the lowest signalled index is
  // returned: a posted request is still handled before a kill, and a kill goes ahead of a waiting
  // answer.
  HANDLE events[3] = {m_requestEvent.handle(), m_killEvent.handle(), m_answerEvent->handle()};
  for (;;) {
    // create_thread holds its caller back until this is set.
    m_startedEvent.set();
    const DWORD signalled = WaitForMultipleObjects(3, events, FALSE, INFINITE);
    if (signalled == WAIT_OBJECT_0 + kKill) return 0;
    if (signalled != WAIT_OBJECT_0 + kRequest && signalled != WAIT_OBJECT_0 + kAnswer) {
      // Waiting again would only fail again; the caller is told instead of left waiting.
      QL_trace_last_error(name);
      set_error(kUnrecognisedServerError, "The server request thread could not wait.");
      release_client();
      return 1;
    }
    // Each turn has its own try block: a failing message becomes the caller's error and the loop
    // goes on. An exception leaving the thread routine would end the process.
    try {
      std::string type;
      std::string payload;
      if (signalled == WAIT_OBJECT_0 + kRequest) {
        // Copies are taken so that sending and storing run without m_lock, leaving it free for
        // callers and for the methods called below.
        std::lock_guard<std::mutex> hold(m_lock);
        type = m_requestType;
        payload = m_payload;
      } else {
        fetch_answer(type, payload);
        // Covers a failed fetch too, since fetch_answer then parses no bytes and leaves both
        // strings empty.
        if (type.empty() || payload.empty()) {
          set_error(kUnrecognisedServerError, "The server's answer has no type or no content.");
          release_client();
          continue;
        }
      }
      dispatch(type, payload);
    } catch (const base::ExceptionStack& e) {
      QL_trace_message(name,
                       u"UNHANDLED %S EXCEPTION %i in server request loop: error message "
                       u"\"%s\"\n",
                       e.getName().c_str(), static_cast<int>(e.getErrorCode()),
                       wide(e.what()).c_str());
      set_error(static_cast<int>(e.getErrorCode()), e.what());
      release_client();
    } catch (...) {
      QL_trace_message(name, u"UNHANDLED EXCEPTION in server request loop!\n");
      set_error(kUnrecognisedServerError,
                "UNHANDLED EXCEPTION in server request loop! (that's bad)");
      release_client();
    }
  }
}

void UserSvrRequests::fetch_answer(std::string& type, std::string& payload) {
  // The answer event carries no data, so the answer is asked for under the id of the latest
  // waiting request.
  const uint64_t serial = correlationId();
  std::string bytes;
  JX_core_com core(1);
  const HRESULT hr = core.get_dc_response(static_cast<int64_t>(serial), bytes);
  if (FAILED(hr)) bytes.clear();
  NkZqProtoBuf envelope;
  // The partial parse accepts a message with required fields unset; thread_body checks the two
  // fields that matter.
  envelope.ParsePartialFromString(bytes);
  type = envelope.data_type();
  payload = envelope.pb_load();
}

// Requests go out and responses are applied, whichever way they reached the worker. An unknown
// type is dropped without an error or a release, so a caller waiting meanwhile runs into its
// time-out.
void UserSvrRequests::dispatch(const std::string& type, const std::string& payload) {
  if (type == kGetUserListReq || type == kUpdateUsersRequest || type == kInitSmartcardUserReq) {
    send_request(type, payload);
  } else if (type == kGetUserListRsp) {
    user_list_answer(payload);
  } else if (type == kInitSmartcardUserRsp) {
    smartcard_answer(payload);
  } else if (type == kSendingDataFailed) {
    // For this type the payload is the error text itself, not a serialised message.
    set_error(kSendingFailed, payload);
    release_client();
  }
}

void UserSvrRequests::send_request(const std::string& type, const std::string& payload) {
  const WCHAR* const name = u"vyr::zph::authprovider::UserSvrRequests::send_request";
  const QL_string wideType(type.c_str());
  JX_core_com core(1);
  const HRESULT hr =
      core.dc_request(kProtoBufReqMessageId, payload, static_cast<int64_t>(correlationId()),
                      wideType.wstr(), m_answerEventName.c_str());
  // Success wakes nobody: the caller sleeps on until the answer event brings the reply.
  if (!FAILED(hr)) return;
  // No answer can come for a request that was never sent: the waiting caller gets its
  // time-out now rather than at the end of the wait.
  QL_trace_message(name, u"The %S request could not be sent: %08X.\n", type.c_str(),
                   static_cast<unsigned>(hr));
  std::lock_guard<std::mutex> hold(m_lock);
  // The type check keeps a failed upload from waking a caller that waits for something else: a
  // lost "UpdateUsersRequest" leaves a "GetUserListReq" waiting. released stays false, so
  // post_and_wait returns false.
  if (m_waiter != nullptr && m_waiter->type == type) m_waiter->event.set();
}

template <typename Response>
void UserSvrRequests::take_answer_error(const Response& response) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (response.has_errorcode()) m_lastErrorCode = response.errorcode();
  if (response.has_errortext()) m_lastErrorText = response.errortext();
}

bool UserSvrRequests::store_step(const char* what, const std::function<void()>& operation) {
  int code = 0;
  std::string text;
  if (run_store_operation(what, operation, code, text)) return true;
  // Replaces an error the server sent: if the answer carried 7 and the store then fails with 21,
  // the caller gets 21. A successful store leaves the 7 standing.
  set_error(code, text);
  return false;
}

void UserSvrRequests::user_list_answer(const std::string& payload) {
  user::proto::ZPHUserDataRecordsResponse response;
  response.ParsePartialFromString(payload);
  take_answer_error(response);
  const int count = response.records().items_size();
  QL_trace_message(kClassName, u"%i new users returned by the server.\n", count);
  if (count > 0) store_step("updateUsers", [&] { m_service->updateUsers(response.records()); });
  // Comes after the store, so a released caller finds the new records there, and before the
  // upload, so it does not wait for that. Errors from here on are no longer this caller's.
  release_client();

  std::string changed;
  if (!store_step("getUpdatedUsers", [&] {
        changed = m_service->getUpdatedUsers(response.requests().SerializePartialAsString());
      }))
    return;
  if (!changed.empty()) {
    QL_trace_message(kClassName, u"Sending updated users upstream to server.\n");
    // Sent directly because this already is the worker thread; going through the slot could
    // overwrite a request a caller has just posted.
    send_request(kUpdateUsersRequest, changed);
  }
}

void UserSvrRequests::smartcard_answer(const std::string& payload) {
  user::proto::ZPHInitSmartcardResponse response;
  response.ParsePartialFromString(payload);
  take_answer_error(response);
  // Called even when the answer holds no records, unlike for the user list. The release follows
  // whether or not the store succeeded.
  store_step("updateUsers", [&] { m_service->updateUsers(response.records()); });
  release_client();
}

void UserSvrRequests::set_error(int code, const std::string& text) {
  // std::mutex is not recursive, so neither this method nor release_client may be called with
  // m_lock held.
  std::lock_guard<std::mutex> hold(m_lock);
  m_lastErrorCode = code;
  m_lastErrorText = text;
}

bool UserSvrRequests::initialise_os_token(const std::string& payload,
                                          const std::u16string& eventName) {
  QL_trace(u"vyr::zph::authprovider::UserSvrRequests::initialise_os_token", 0);
  JX_core_com core(1);
  // The id is 0 because no Waiter belongs to this request; the reply is announced through
  // eventName. Only S_OK counts as sent: other success codes, such as S_FALSE (1), give false.
  return core.dc_request(kOsTokenInitMessageId, payload, 0, kOsTokenInitType, eventName.c_str()) ==
         0;
}

bool UserSvrRequests::server_receive_ost(const std::string& answer, AuthErrorDisplay* controller) {
  const WCHAR* const name = u"vyr::zph::authprovider::UserSvrRequests::server_receive_ost";
  QL_trace(name, 0);
  NkZqProtoBuf envelope;
  // Declared after the envelope and so destroyed before it, which means the wipe runs on each
  // return below while the string still exists.
  FieldWipe loadWipe([&] { return envelope.mutable_pb_load(); });
  try {
    envelope.ParsePartialFromString(answer);
  } catch (...) {
    QL_trace_message(name, u"Unidentified exception occurred.\n");
    return false;
  }
  if (envelope.data_type().empty() || envelope.pb_load().empty()) {
    QL_trace_message(name, u"Empty data received.\n");
    return false;
  }
  if (envelope.data_type() != kInitOsTokenUserRsp) {
    QL_trace_message(name, u"Wrong type of data (%S) received.\n", envelope.data_type().c_str());
    return false;
  }

  channel::InitOsTokenResponse response;
  // The presence test matters: mutable_protectedoskey would create the field in an answer that has
  // none.
  FieldWipe keyWipe([&]() -> std::string* {
    return response.has_protectedoskey() ? response.mutable_protectedoskey()->mutable_data()
                                         : nullptr;
  });
  try {
    channel::InitTokenProtobuf token;
    // Stands before the parsing, so the payload is wiped even if one of the two parses throws. The
    // response lives outside this block because the store and the audit still need it.
    FieldWipe payloadWipe([&] { return token.mutable_payload(); });
    token.ParsePartialFromString(envelope.pb_load());
    response.ParsePartialFromString(token.payload());
  } catch (...) {
    QL_trace_message(name, u"Unidentified exception occurred when parsing OS token payload.\n");
    return false;
  }

  bool result = false;
  try {
    if (response.isauthsuccess()) {
      // A static method has no m_service to use, so a service with a context of its own is made
      // for this one store.
      user::UserService service(std::make_shared<base::Context>());
      result = service.add_ikey_to_os_token(response.directoryid(), response.protectedoskey());
      if (!result) QL_trace_message(name, u"add_ikey_to_os_token call failed.\n");
    } else {
      QL_trace_message(name, u"Showing authentication error (%S).\n",
                       response.statusmessage().c_str());
      if (controller != nullptr) controller->showauthError();
    }
  } catch (...) {
    QL_trace_message(name, u"Unidentified exception occurred.\n");
    // A throw from the store or from the controller counts as a failure, and the audit event below
    // is still sent.
    result = false;
  }

  std::map<std::u16string, std::u16string> fields{
      {u"DirectoryId", from_utf16_bytes(response.directoryid())}, {u"TokenType", u"3"}};
  audit::AuditEventManager audit;
  // Reached only by answers of the right type that got through parsing; the early returns above
  // send no event. A stored key gives 20510 with 0, anything else 20511 with 1.
  audit.sendEvent(result ? kEventAuthSuccess : kEventAuthFailure, result ? 0 : 1,
                  audit::kUserEventsTable, fields);
  return result;
}

}  // namespace vyr::zph::authprovider
