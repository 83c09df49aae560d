// A core service registered in-process for both of its classes: it unscrambles and records
// every request (the class it came through, the operation and its parameters in order) and
// answers "get_policies" with a configured document. Its answers can be made to fail.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/win32.h"

struct CoreCall {
  bool service = false;
  std::u16string function;
  std::vector<std::pair<std::u16string, std::u16string>> parameters;
};

class CoreServiceDouble {
 public:
  CoreServiceDouble();
  CoreServiceDouble(const CoreServiceDouble&) = delete;
  CoreServiceDouble& operator=(const CoreServiceDouble&) = delete;
  ~CoreServiceDouble();

  // The reply text of "get_policies", sent scrambled.
  void setPoliciesReply(const std::u16string& text);
  // A document with one element under "policies" per name and text.
  static std::u16string policiesDocument(
      const std::vector<std::pair<std::u16string, std::u16string>>& values);
  // What the method answers from now on.
  void setCallResult(HRESULT hr) { m_callResult = hr; }
  void setResult(LONG result) { m_result = result; }

  std::vector<CoreCall> calls() const;
  int count(const std::u16string& function) const;

  // Called by the registered objects.
  HRESULT answer(bool service, BSTR request, BSTR* reply, LONG* result);

 private:
  mutable std::mutex m_mutex;
  std::vector<CoreCall> m_calls;
  std::u16string m_policies;
  HRESULT m_callResult = S_OK;
  LONG m_result = 0;
  IClassFactory* m_userFactory = nullptr;
  IClassFactory* m_serviceFactory = nullptr;
  DWORD m_userCookie = 0;
  DWORD m_serviceCookie = 0;
};
