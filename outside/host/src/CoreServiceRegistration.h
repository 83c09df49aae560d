// Registers the core service's two classes (service and user mode) in the process's class
// table for as long as the object lives. The calling thread must have initialised COM.
#pragma once

#include "CoreOperations.h"
#include "platform/com.h"

namespace zph::host {

class CoreServiceRegistration {
 public:
  explicit CoreServiceRegistration(CoreOperations& operations);
  ~CoreServiceRegistration();  // revokes both
  CoreServiceRegistration(const CoreServiceRegistration&) = delete;
  CoreServiceRegistration& operator=(const CoreServiceRegistration&) = delete;

  // S_OK when both classes are registered, else the first failure.
  HRESULT result() const { return result_; }

 private:
  DWORD service_cookie_ = 0;
  DWORD user_cookie_ = 0;
  HRESULT result_ = S_OK;
};

}  // namespace zph::host
