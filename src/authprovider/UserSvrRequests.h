// A blocking request to the management server over the agent's data channel. The caller
// posts one request and waits; the object's worker thread sends it, fetches and unpacks the
// answer, writes the server's records through the caller's UserService and wakes the caller
// with the server's error code and text.
//
// Objects never share a signal: the worker's request, kill and started events are the
// object's own, and each object has an answer event name and correlation ids of its own, so
// two objects (in one process or in two sessions) cannot take each other's answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/QL_event.h"
#include "framework/QL_mutex.h"
#include "framework/QL_thread.h"
#include "platform/win32.h"

namespace vyr::zph::user {
class UserService;
}

namespace vyr::zph::authprovider {

// What a refused OS-token answer needs of the authentication controller.
class AuthErrorDisplay {
 public:
  virtual ~AuthErrorDisplay() = default;
  virtual void showauthError() = 0;
};

class UserSvrRequests {
 public:
  // service is not owned; the worker writes the server's records through it while the caller
  // waits, and until this object is destroyed.
  explicit UserSvrRequests(user::UserService* service);
  UserSvrRequests(const UserSvrRequests&) = delete;
  UserSvrRequests& operator=(const UserSvrRequests&) = delete;
  // Wakes a waiting caller, ends the worker and waits for it.
  virtual ~UserSvrRequests();

  // A "GetUserListReq" (payload: a serialised ZPHUserTimestampsList).
  virtual bool userrequest_wait(const std::string& payload, unsigned timeoutMs);
  // An "InitSmartcardUserReq" (payload: a serialised ZPHInitSmartcardRequest).
  virtual bool initialise_sc_wait(const std::string& payload, unsigned timeoutMs);
  // An "UpdateUsersRequest", posted without waiting.
  virtual bool send_users_to_server(const std::string& payload);
  // Hands the worker an answer as if it had been fetched, when the id is this object's.
  virtual bool server_receive(const std::string& type, const std::string& payload,
                              uint64_t correlationId);
  virtual void getLastServerError(int& code, std::string& text);
  // Wakes the waiting caller, if any, handing it the current error.
  virtual void release_client();
  // Waits for the current caller's release; true when it came in time.
  virtual bool wait(unsigned timeoutMs);
  // With a time-out: false when no answer came in time or the request could not be sent;
  // ServerException when the answer
  // carried an error code (9000 as 10100). Without one: posts and answers true.
  virtual bool post_and_wait(const std::string& type, const std::string& payload,
                             unsigned timeoutMs);
  // Starts the worker when none runs; InitialisationFailure when it cannot start.
  virtual void create_thread();

  // Sends the OS-token initialisation without waiting; the answer is picked up later with
  // server_receive_ost. payload: a serialised InitTokenProtobuf.
  static bool initialise_os_token(const std::string& payload, const std::u16string& eventName);
  // answer: a serialised NkZqProtoBuf of type "InitOStokenUserRsp". Stores the protected OS
  // key, or shows the authentication error through controller (may be null); audits either.
  static bool server_receive_ost(const std::string& answer, AuthErrorDisplay* controller);

  // The event name sent with this object's requests (without "Global\").
  const std::u16string& answerEventName() const { return m_answerEventName; }
  // The id of the latest waiting request; 0 before the first.
  uint64_t correlationId();

 private:
  // The caller's side of one waiting request; the worker hands it the error at release.
  struct Waiter {
    Waiter() : event(nullptr, false, false) {}
    QL_event event;
    // The request type waited for.
    std::string type;
    // Set by the worker's release; the event alone may also mean the request was not sent.
    bool released = false;
    int code = 0;
    std::string text;
  };

  static DWORD thread_routine(LPVOID self);
  DWORD thread_body();
  void fetch_answer(std::string& type, std::string& payload);
  void dispatch(const std::string& type, const std::string& payload);
  void send_request(const std::string& type, const std::string& payload);
  void user_list_answer(const std::string& payload);
  void smartcard_answer(const std::string& payload);
  template <typename Response>
  void take_answer_error(const Response& response);
  // Runs a store operation of the worker; its failure becomes the request's error.
  bool store_step(const char* what, const std::function<void()>& operation);
  void set_error(int code, const std::string& text);
  bool worker_running();

  std::string m_requestType;
  std::string m_payload;
  user::UserService* m_service;
  uint64_t m_correlationId = 0;
  QL_thread m_worker;
  QL_event m_startedEvent;
  QL_event m_requestEvent;
  std::u16string m_answerEventName;
  std::unique_ptr<QL_event> m_answerEvent;
  QL_event m_killEvent;
  Waiter* m_waiter = nullptr;
  // Held by a waiting caller from posting until it has taken the result.
  QL_mutex m_varsMutex;
  int m_lastErrorCode = 0;
  std::string m_lastErrorText;
  // Guards the request, the correlation id, the waiter and the error fields.
  std::mutex m_lock;
};

}  // namespace vyr::zph::authprovider
