#include "ProviderSession.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/codepage.h"
#include "platform/handles.h"
#include "platform/identity.h"
#include "platform/settings.h"
#include "platform/synch.h"

namespace zph::host {

namespace {

constexpr char16_t kSystemContext[] =
    u"<?xml version=\"1.0\"?><context><system_context/></context>";
constexpr char16_t kUserContext[] = u"<?xml version=\"1.0\"?><context></context>";
// The marks of the interactive user's core process, which the provider's core-service client
// tests before it connects in user mode.
constexpr char16_t kCoreProcessMark[] = u"Local\\{580692B7-AE27-4731-B54B-678785CB0C90}";

struct FreeBstr {
  void operator()(OLECHAR* text) const { SysFreeString(text); }
};
using BstrPtr = std::unique_ptr<OLECHAR, FreeBstr>;

std::string narrow(BSTR text) {
  return text != nullptr ? platform::utf16_to_utf8(std::u16string(text, SysStringLen(text))) : "";
}

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string ProviderSession::executable_folder() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return ".";
  std::string text(path, static_cast<size_t>(length));
  return text.substr(0, text.find_last_of('/'));
}

std::string ProviderSession::library_path() {
  if (auto configured = platform::setting("provider_library")) return *configured;
  const std::string folder = executable_folder();
  if (exists(folder + "/libzphauth.so")) return folder + "/libzphauth.so";
  return folder + "/../lib/libzphauth.so";
}

ProviderSession::~ProviderSession() {
  if (provider_ != nullptr) provider_->Release();
  for (HANDLE mark : marks_)
    if (mark != nullptr) CloseHandle(mark);
  // The library stays loaded: threads it started may still be ending.
}

bool ProviderSession::start(bool system, std::string& message) {
  if (provider_ != nullptr) {
    message = "the provider is already started";
    return false;
  }
  if (!system && marks_[0] == nullptr) {
    const platform::Identity me = platform::process_identity();
    const std::u16string per_user = kCoreProcessMark + me.sid;
    marks_[0] = CreateMutexW(nullptr, TRUE, (per_user + (me.elevated ? u"1" : u"0")).c_str());
    marks_[1] = CreateMutexW(nullptr, TRUE, per_user.c_str());
  }
  const std::string path = library_path();
  if (library_ == nullptr) library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char* error = dlerror();
    message = "cannot load " + path + ": " + (error != nullptr ? error : "unknown error");
    return false;
  }
  auto get_class_object =
      reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(library_, "DllGetClassObject"));
  if (get_class_object == nullptr) {
    message = "the provider cannot be created: " + path + " exports no DllGetClassObject";
    return false;
  }
  void* object = nullptr;
  HRESULT hr = get_class_object(core::kProviderClassId, core::kProviderInterfaceId, &object);
  if (FAILED(hr) || object == nullptr) {
    char text[64];
    snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
    message = std::string("the provider cannot be created: DllGetClassObject answered ") + text;
    return false;
  }
  provider_ = static_cast<JX_provider_i*>(object);
  context_ = system ? kSystemContext : kUserContext;
  BstrPtr context(SysAllocString(context_.c_str()));
  BSTR configuration = nullptr;
  BSTR information = nullptr;
  hr = provider_->start(context.get(), &configuration, &information);
  BstrPtr configuration_owner(configuration);
  BstrPtr information_owner(information);
  char text[64];
  snprintf(text, sizeof(text), "start answered 0x%08X\n", static_cast<unsigned>(hr));
  message = text + narrow(configuration) + "\n" + narrow(information);
  return SUCCEEDED(hr);
}

HRESULT ProviderSession::notify(const std::u16string& notification, std::string& document) {
  if (provider_ == nullptr) return E_POINTER;
  BstrPtr context(SysAllocString(context_.c_str()));
  BstrPtr text(SysAllocString(notification.c_str()));
  BSTR out = nullptr;
  const HRESULT hr = provider_->notify(context.get(), text.get(), &out);
  BstrPtr out_owner(out);
  document = narrow(out);
  return hr;
}

HRESULT ProviderSession::get_information(const std::u16string& constraints, std::string& document) {
  if (provider_ == nullptr) return E_POINTER;
  BstrPtr first(SysAllocString(constraints.c_str()));
  BstrPtr second(SysAllocString(u""));
  BSTR out = nullptr;
  const HRESULT hr = provider_->get_information(first.get(), second.get(), &out);
  BstrPtr out_owner(out);
  document = narrow(out);
  return hr;
}

}  // namespace zph::host
