// The provider object: COM identity, start, get_information, notify, the notification
// threads and the user-mode thread.
#include "authprovider/AuthProvider.h"

#include <algorithm>
#include <exception>
#include <new>

#include "authprovider/AuthSid.h"
#include "base/Exceptions.h"
#include "framework/QL_guid.h"
#include "framework/QL_trace.h"
#include "framework/QL_xml.h"
#include "platform/registry.h"
#include "platform/synch.h"
#include "platform/text.h"
#include "platform/threads.h"

const IID IID_jx_provider = {
    0xBA1B6AE0, 0x0B48, 0x4AE8, {0xAE, 0x1C, 0x38, 0x2F, 0x36, 0x70, 0x73, 0x3E}};
const CLSID CLSID_auth_provider = {
    0xFC709927, 0x3D74, 0x47A9, {0x93, 0x8B, 0x23, 0xDF, 0xFD, 0x7E, 0x10, 0xD5}};

namespace vyr::zph::authprovider {

namespace {

constexpr const WCHAR* kLogoffEventSuffix = u"{A4F5B09F-485B-499e-A352-97DCF459DBE8}";
// Subkey names longer than this are not SIDs; stop growing the buffer there.
constexpr DWORD kLongestKeyName = 32767;

struct SimpleNotification {
  const WCHAR* text;
  AuthEventType type;
  AuthEventReason reason;
  const WCHAR* trace;
};

constexpr SimpleNotification kSimpleNotifications[] = {
    {u"logon", LOGON, REASON_PLAIN, u"zphlogon: log-on attempt detected.\n"},
    {u"logoff", LOGOFF, REASON_PLAIN, nullptr},
    {u"recover_credential", RECOVER_CRED, REASON_PLAIN, nullptr},
    {u"os_token_trigger", LOGON, REASON_OS_TOKEN_TRIGGER, nullptr},
    {u"user_logon", LOGON, REASON_WINDOWS_LOGON, nullptr},
};

struct Notification {
  const WCHAR* type;
  AuthEventType event;
  AuthEventReason reason;
  const WCHAR* trace;
};

constexpr Notification kNotifications[] = {
    {u"screen_unlock", SCREEN_UNLOCK, REASON_PLAIN,
     u"screen_unlock: sending screen unlock event.\n"},
    {u"user_logoff", LOGOFF, REASON_WINDOWS_LOGOFF, u"user_logoff: sending zph logoff event.\n"},
    {u"screen_lock", SCREEN_LOCK, REASON_PLAIN, u"screen_lock: sending zph screen_lock event.\n"},
    {u"sync_user_data", SYNC_USER, REASON_PLAIN, u"sync_user_data: sending zph sync event.\n"},
};

void set_out(BSTR* out) {
  if (out != nullptr) *out = nullptr;
}

// A document already handed out is taken back when the call fails after all.
void free_out(BSTR* out) {
  if (out != nullptr && *out != nullptr) {
    SysFreeString(*out);
    *out = nullptr;
  }
}

}  // namespace

AuthProvider::AuthProvider(std::shared_ptr<const AuthDependencies> dependencies)
    : m_deps(std::move(dependencies)) {
  QL_trace(u"AuthProvider::AuthProvider", 0);
}

AuthProvider::~AuthProvider() {
  QL_trace(u"AuthProvider::~AuthProvider", 0);
  stop_user_mode_thread();
  // A notification thread may still be on its way to addEvent, or past it and still
  // running: the module may go once the last Release has returned.
  close_and_wait_notify_threads();
  m_logoff.reset();
  setController(nullptr);
}

std::shared_ptr<AuthControl> AuthProvider::controllerNow() const {
  std::lock_guard<std::mutex> guard(m_controllerLock);
  return m_controller;
}

void AuthProvider::setController(std::shared_ptr<AuthControl> controller) {
  {
    std::lock_guard<std::mutex> guard(m_controllerLock);
    m_controller.swap(controller);
  }
  // controller now holds the one there was; it ends here unless a call still uses it.
}

HRESULT AuthProvider::getClassObject(std::shared_ptr<const AuthDependencies> dependencies,
                                     REFCLSID clsid, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  static std::once_flag interfaceName;
  std::call_once(interfaceName,
                 [] { QL_register_interface_name(IID_jx_provider, u"IID_jx_provider"); });
  if (!IsEqualCLSID(clsid, CLSID_auth_provider)) {
    QL_trace_interface(u"DllGetClassObject", 0, &clsid);
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  static std::once_flag className;
  std::call_once(className,
                 [] { QL_register_interface_name(CLSID_auth_provider, u"CLSID_auth_provider"); });
  auto* provider = new (std::nothrow) AuthProvider(std::move(dependencies));
  if (provider == nullptr) return E_OUTOFMEMORY;
  QL_com* object = provider;
  const HRESULT result = object->QueryInterface(riid, out);
  object->Release();  // the creation reference: a failed query destroys the provider
  return result;
}

HRESULT AuthProvider::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  try {
    QL_trace_interface(u"AuthProvider::QueryInterface", 0, &riid);
  } catch (...) {
    // Only the trace failed; the answer does not depend on it.
  }
  if (QL_com::QueryInterface(riid, out) == S_OK) return S_OK;
  if (!IsEqualIID(riid, IID_jx_provider)) return E_NOINTERFACE;
  *out = static_cast<JX_provider_i*>(this);
  AddRef();
  return S_OK;
}

ULONG AuthProvider::AddRef() { return QL_com::AddRef(); }

ULONG AuthProvider::Release() { return QL_com::Release(); }

LONG AuthProvider::operation_six() { return 1; }

HRESULT AuthProvider::operation_seven(void*, IUnknown* object) {
  if (object == nullptr) return E_POINTER;
  object->AddRef();
  return S_OK;
}

void AuthProvider::traceFailure(const WCHAR* where) noexcept {
  // Called inside a catch block: names what was caught.
  try {
    try {
      throw;
    } catch (const base::ExceptionStack& e) {
      QL_trace_message(where, u"Failed with %S %i %S.\n", e.getName().c_str(),
                       static_cast<int>(e.getErrorCode()), e.what());
    } catch (const std::exception& e) {
      QL_trace_message(where, u"Failed: %S.\n", e.what());
    } catch (...) {
      QL_trace_message(where, u"Failed with an unrecognised exception.\n");
    }
  } catch (...) {
    // The trace itself failed (out of memory); the caller's answer tells the host.
  }
}

HRESULT AuthProvider::start(LPCOLESTR context, BSTR* configuration, BSTR* information) {
  set_out(configuration);
  set_out(information);
  std::lock_guard<std::mutex> once(m_startLock);
  if (m_startRan) {
    // A second controller would run beside the first one.
    QL_trace_message(u"AuthProvider::start", u"Already started, refusing a second start.\n");
    return E_UNEXPECTED;
  }
  // Once only, whatever the outcome: a failed start leaves the instance inert.
  m_startRan = true;
  HRESULT result = E_OUTOFMEMORY;
  try {
    result = start_instance(context, configuration, information);
  } catch (...) {
    // Nothing may leave the interface slot: the host would go down with it.
    traceFailure(u"AuthProvider::start");
  }
  if (result != S_OK) abandon_start(configuration, information);
  return result;
}

void AuthProvider::abandon_start(BSTR* configuration, BSTR* information) {
  m_inert.store(true);
  free_out(configuration);
  free_out(information);
  stop_user_mode_thread();
  // A notify that ran beside start may have a thread on its way to the controller.
  close_and_wait_notify_threads();
  setController(nullptr);
  m_logoff.reset();
}

HRESULT AuthProvider::start_instance(LPCOLESTR context, BSTR* configuration, BSTR* information) {
  QL_trace(u"AuthProvider::start", 0);
  QL_trace_message(u"AuthProvider::start", u"%s\n", context == nullptr ? u"" : context);
  bool system = true;
  QL_xml_doc_ptr doc(QL_xml_doc::create());
  if (!doc) {
    QL_trace_message(u"AuthProvider::start", u"failed to get XML document!\n");
  } else if (context == nullptr || doc->load_text(context) == 0) {
    QL_trace_message(u"AuthProvider::start", u"Malformed XML buffer!\n");
  } else if (doc->root() == nullptr) {
    QL_trace_message(u"AuthProvider::start", u"Root node is missing!\n");
  } else if (QL_xml_node* contextNode = doc->root()->child(0, u"context"); contextNode == nullptr) {
    QL_trace_message(u"AuthProvider::start", u"Context node is missing!\n");
  } else {
    system = contextNode->child(0, u"system_context") != nullptr;
  }

  if (!system) {
    const std::u16string sid = processUserSidText();
    if (sid.empty()) {
      QL_trace_message(u"AuthProvider::start", u"Unable to get sid\n");
      return E_OUTOFMEMORY;
    }
    m_logoff = std::make_unique<QL_event>((sid + kLogoffEventSuffix).c_str(), true, false);
    setController(std::make_shared<AuthControl>(m_deps));
    const uintptr_t thread =
        _beginthreadex(nullptr, 0, &AuthProvider::user_mode_thread_proc, this, 0, nullptr);
    if (thread == 0) {
      // Without it logoff events and OS-token answers would never reach the controller.
      QL_trace_message(u"AuthProvider::start", u"Failed to create the user-mode thread %d\n",
                       static_cast<int>(GetLastError()));
      return E_OUTOFMEMORY;
    }
    m_userModeThread.store(reinterpret_cast<HANDLE>(thread));
  }

  BSTR configurationText = get_configuration_document(system);
  if (configurationText == nullptr) return E_OUTOFMEMORY;
  if (configuration != nullptr)
    *configuration = configurationText;
  else
    SysFreeString(configurationText);
  if (information != nullptr) *information = get_information_document();
  return S_OK;
}

HRESULT AuthProvider::get_information(LPCOLESTR first, LPCOLESTR second, BSTR* information) {
  set_out(information);
  try {
    return get_information_of_instance(first, second, information);
  } catch (...) {
    traceFailure(u"AuthProvider::get_information");
  }
  free_out(information);
  return E_OUTOFMEMORY;
}

HRESULT AuthProvider::get_information_of_instance(LPCOLESTR first, LPCOLESTR second,
                                                  BSTR* information) {
  QL_trace(u"AuthProvider::get_information", 0);
  if (is_get_dc_response(second) || is_get_dc_response(first)) return S_FALSE;
  if (const std::shared_ptr<AuthControl> controller = controllerNow()) {
    std::vector<JX_key_id> keys;
    get_keys_in_constraints(first, keys);
    for (const JX_key_id& key : keys)
      controller->addEvent(std::make_shared<const AuthEvent>(GETKEY, REASON_PLAIN, key));
  }
  BSTR document = get_information_document();
  if (document == nullptr) return E_OUTOFMEMORY;
  if (information != nullptr)
    *information = document;
  else
    SysFreeString(document);
  return S_FALSE;
}

HRESULT AuthProvider::notify(LPCOLESTR context, LPCOLESTR notification, BSTR* document) {
  set_out(document);
  if (context == nullptr || notification == nullptr) return E_INVALIDARG;
  if (m_inert.load()) {
    // Without a controller it would take the system instance's road: a LOGOFF would signal
    // every session's logoff event.
    QL_trace_message(u"AuthProvider::notify", u"The start failed; ignoring the notification.\n");
    return S_FALSE;
  }
  try {
    return notify_instance(context, notification, document);
  } catch (...) {
    traceFailure(u"AuthProvider::notify");
  }
  free_out(document);
  return S_FALSE;
}

HRESULT AuthProvider::notify_instance(LPCOLESTR context, LPCOLESTR notification, BSTR* document) {
  QL_trace(u"AuthProvider::notify", 0);
  QL_trace_message(u"AuthProvider::notify", u"context:\n%s\nnotification:\n%s\n", context,
                   notification);
  QL_xml_doc_ptr doc(QL_xml_doc::create());
  if (!doc) return S_FALSE;
  if (doc->load_text(notification) == 0 || doc->root() == nullptr) return S_OK;
  QL_xml_node* root = doc->root();

  if (QL_xml_node* function = root->find_path_backtracking(u"function"); function != nullptr) {
    QL_xml_node* simple = function->child(0, u"simple_notify");
    if (_wcsicmp(function->get_attribute(u"name"), u"simple_notify") != 0 || simple == nullptr)
      return S_OK;
    const WCHAR* text = simple->text() == nullptr ? u"" : simple->text();
    const auto* entry =
        std::find_if(std::begin(kSimpleNotifications), std::end(kSimpleNotifications),
                     [&](const SimpleNotification& n) { return _wcsicmp(text, n.text) == 0; });
    if (entry == std::end(kSimpleNotifications)) return S_OK;
    if (entry->trace != nullptr) QL_trace_message(u"AuthProvider::notify", entry->trace);
    if (const std::shared_ptr<AuthControl> controller = controllerNow())
      send_to_controller(controller.get(), makeAuthEvent(entry->type, entry->reason));
    else if (entry->type == LOGOFF && entry->reason == REASON_PLAIN)
      signal_user_logoff_events(kLogoffEventSuffix);
    return S_OK;
  }

  QL_xml_node* node = root->child(0, u"notification");
  if (node == nullptr) return S_OK;
  const WCHAR* type = node->get_attribute(u"type");
  if (_wcsicmp(type, u"key_enumeration") == 0) {
    if (document != nullptr) *document = get_information_document();
    return S_OK;
  }
  const auto* entry =
      std::find_if(std::begin(kNotifications), std::end(kNotifications),
                   [&](const Notification& n) { return _wcsicmp(type, n.type) == 0; });
  if (entry == std::end(kNotifications)) {
    QL_trace_message(u"AuthProvider::notify", u"Unrecognised notification: sending no event.\n");
    return S_OK;
  }
  QL_trace_message(u"AuthProvider::notify", entry->trace);
  if (const std::shared_ptr<AuthControl> controller = controllerNow())
    send_to_controller(controller.get(), makeAuthEvent(entry->event, entry->reason));
  return S_OK;
}

void AuthProvider::stop_user_mode_thread() {
  if (m_userModeThread.handle() == nullptr) return;
  m_stop.set();
  WaitForSingleObject(m_userModeThread.handle(), INFINITE);
  m_userModeThread.store(nullptr);
}

void AuthProvider::close_and_wait_notify_threads() {
  {
    std::lock_guard<std::mutex> guard(m_notifyLock);
    m_notifyClosed = true;
  }
  // No thread is added once closed, so the list can be walked without the lock.
  for (QL_thread& thread : m_notifyThreads) WaitForSingleObject(thread.handle(), INFINITE);
  m_notifyThreads.clear();
}

void AuthProvider::send_to_controller(AuthControl* controller, AuthEventPtr event) {
  std::lock_guard<std::mutex> guard(m_notifyLock);
  if (m_notifyClosed) return;
  // The handles of threads that have ended go, so a long session keeps only running ones.
  m_notifyThreads.remove_if(
      [](QL_thread& thread) { return WaitForSingleObject(thread.handle(), 0) == WAIT_OBJECT_0; });
  auto param = std::make_unique<NotifyThreadParam>(NotifyThreadParam{std::move(event), controller});
  HANDLE thread =
      CreateThread(nullptr, 0, &AuthProvider::notify_thread_proc, param.get(), 0, nullptr);
  if (thread == nullptr) {
    QL_trace_message(u"AuthProvider::notify", u"Failed to create auth_control_thread %d\n",
                     static_cast<int>(GetLastError()));
    return;
  }
  param.release();  // the thread owns it
  // Kept, not closed at once: the destructor waits for the thread's end.
  m_notifyThreads.emplace_back();
  m_notifyThreads.back().store(thread);
}

DWORD AuthProvider::notify_thread_proc(LPVOID parameter) {
  std::unique_ptr<NotifyThreadParam> param(static_cast<NotifyThreadParam*>(parameter));
  QL_trace(u"vyr::zph::authprovider::AuthProvider::notify_thread_proc", 0);
  try {
    if (param->controller != nullptr) param->controller->addEvent(param->event);
  } catch (const base::ExceptionStack& e) {
    QL_trace_message(u"vyr::zph::authprovider::AuthProvider::notify_thread_proc",
                     u"Swallowed exception %i %S.\n", static_cast<int>(e.getErrorCode()), e.what());
  } catch (...) {
    QL_trace_message(u"vyr::zph::authprovider::AuthProvider::notify_thread_proc",
                     u"Unrecognised exception swallowed.\n");
  }
  return 0;
}

void AuthProvider::signal_user_logoff_events(const WCHAR* suffix) {
  QL_trace(u"vyr::zph::authprovider::AuthProvider::signal_user_logoff_events", 0);
  DWORD longest = 0;
  if (RegQueryInfoKeyW(HKEY_USERS, nullptr, nullptr, nullptr, nullptr, &longest, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return;
  std::vector<std::u16string> names;
  std::vector<WCHAR> name(longest + 1);
  for (DWORD index = 0;;) {
    const LONG result =
        RegEnumKeyW(HKEY_USERS, index, name.data(), static_cast<DWORD>(name.size()));
    if (result == ERROR_MORE_DATA && name.size() <= kLongestKeyName) {
      // A hive loaded since the size was asked for.
      name.resize(name.size() * 2);
      continue;
    }
    if (result != ERROR_SUCCESS) break;
    names.emplace_back(name.data());
    ++index;
  }
  for (const std::u16string& sid : names) {
    QL_event event((sid + suffix).c_str(), true, false);
    event.set();
  }
}

unsigned AuthProvider::user_mode_thread_proc(void* self) {
  static_cast<AuthProvider*>(self)->user_mode_thread();
  return 0;
}

void AuthProvider::user_mode_thread() {
  QL_trace(u"AuthProvider::user_mode_thread", 0);
  // Started once the controller is there, and stopped before it goes.
  const std::shared_ptr<AuthControl> controller = controllerNow();
  QL_event osToken(controller->osTokenEventName().c_str(), true, false);
  const HANDLE handles[] = {m_stop.handle(), m_logoff->handle(), osToken.handle()};
  for (;;) {
    const DWORD result = WaitForMultipleObjects(3, handles, FALSE, INFINITE);
    if (result == WAIT_FAILED) {
      QL_trace_message(u"AuthProvider::user_mode_thread", u"Wait failed! %d\n",
                       static_cast<int>(GetLastError()));
      return;
    }
    if (result == WAIT_OBJECT_0) {
      QL_trace_message(u"AuthProvider::user_mode_thread", u"Received stop signal, exiting!\n");
      return;
    }
    // One failure must not end the thread: later logoffs would be lost with keys loaded.
    try {
      if (result == WAIT_OBJECT_0 + 1)
        controller->addEvent(makeAuthEvent(LOGOFF, REASON_PLAIN));
      else if (result == WAIT_OBJECT_0 + 2)
        handle_os_token_answer(*controller);
    } catch (...) {
      QL_trace_message(u"AuthProvider::user_mode_thread", u"Unrecognised exception swallowed.\n");
    }
  }
}

void AuthProvider::handle_os_token_answer(AuthControl& controller) {
  try {
    std::vector<uint8_t> data;
    const HRESULT result = m_deps->core->get_dc_response(0, data);
    if (FAILED(result)) data.clear();
    if (data.empty()) {
      QL_trace_message(u"AuthProvider::user_mode_thread",
                       u"Got empty data for an OS token init.\n");
    } else {
      const bool initialised = m_deps->serverRequests->server_receive_ost(data, &controller);
      std::fill(data.begin(), data.end(), 0);
      if (initialised) controller.addEvent(makeAuthEvent(LOGON, REASON_OS_TOKEN_TRIGGER));
    }
  } catch (...) {
    QL_trace_message(u"AuthProvider::user_mode_thread",
                     u"Exception during attempted OS token init.\n");
  }
  m_deps->osToken->resetInitPending();
}

}  // namespace vyr::zph::authprovider
