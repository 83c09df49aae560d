// A core service that answers with crafted replies, registered under both class ids for
// the test's lifetime. It records each request as the client sent it (unscrambled).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/core_service_interface.h"
#include "unit/platform_system/fresh_root.h"

namespace core_test {

struct CraftedReply {
  enum Kind { Scrambled, Raw, Null };
  Kind kind = Null;
  std::u16string text;  // Scrambled: the plain text to scramble; Raw: sent as it stands
  std::string bytes;    // Raw with bytes: the reply's bytes
  HRESULT hr = S_OK;
  LONG result = 0;
};

CraftedReply scrambled(const std::u16string& text, LONG result = 0);
CraftedReply raw_bytes(const std::string& bytes);
CraftedReply null_reply(LONG result = 0);
CraftedReply failed_call(HRESULT hr);

class CraftedCore {
 public:
  CraftedCore();
  ~CraftedCore();
  void answer_with(const CraftedReply& reply);
  // The reply to calls of one function (the request's function name); others get
  // answer_with's.
  void answer_for(const std::u16string& function, const CraftedReply& reply);
  // The recorded requests of one function.
  std::vector<std::u16string> requests_of(const std::u16string& function);
  std::vector<std::u16string> requests();
  int calls() const { return calls_.load(); }
  // Those made through the service class.
  int service_calls() const { return service_calls_.load(); }
  int most_at_once() const { return most_at_once_.load(); }

  // Called by the COM objects; service: made through the service class.
  HRESULT call(bool service, BSTR request, BSTR* reply, LONG* result);

 private:
  std::mutex mutex_;
  CraftedReply reply_;
  std::map<std::u16string, CraftedReply> function_replies_;
  std::vector<std::u16string> requests_;
  std::atomic<int> calls_{0};
  std::atomic<int> service_calls_{0};
  std::atomic<int> at_once_{0};
  std::atomic<int> most_at_once_{0};
  DWORD cookies_[2] = {0, 0};
};

// A fresh root and COM initialised on the test's thread.
class CoreClientTest : public FreshRoot {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace core_test
