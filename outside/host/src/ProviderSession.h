// The provider as the core drives it: libzphauth.so loaded with dlopen, one provider object
// from its DllGetClassObject, started once in the system or a user context.
#pragma once

#include <string>

#include "host/provider_interface.h"
#include "platform/win32.h"

namespace zph::host {

class ProviderSession {
 public:
  ProviderSession() = default;
  ~ProviderSession();
  ProviderSession(const ProviderSession&) = delete;
  ProviderSession& operator=(const ProviderSession&) = delete;

  // The library: the setting "provider_library", else libzphauth.so beside the executable
  // or in ../lib from it.
  static std::string library_path();
  // The folder of the running program, where the host's tools sit beside it.
  static std::string executable_folder();

  // Loads, creates and starts the provider. False with the reason in message; on success
  // message holds the configuration and information documents.
  bool start(bool system, std::string& message);
  bool started() const { return provider_ != nullptr; }
  // Both answer the provider's result and the returned document (UTF-8).
  HRESULT notify(const std::u16string& notification, std::string& document);
  HRESULT get_information(const std::u16string& constraints, std::string& document);

 private:
  void* library_ = nullptr;
  JX_provider_i* provider_ = nullptr;
  std::u16string context_;
  HANDLE marks_[2] = {nullptr, nullptr};
};

}  // namespace zph::host
