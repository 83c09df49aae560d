// The COM object the host drives. A system instance only answers with its documents and
// signals every user instance's logoff event; a user instance runs a controller and a
// user-mode thread, and hands every notification and requested key to the controller.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "authprovider/AuthControl.h"
#include "authprovider/AuthDependencies.h"
#include "authprovider/JX_provider_i.h"
#include "clients/JX_key_id.h"
#include "framework/QL_com.h"
#include "framework/QL_event.h"
#include "framework/QL_thread.h"

namespace vyr::zph::authprovider {

// Handed to a notification thread, which owns it.
struct NotifyThreadParam {
  AuthEventPtr event;
  AuthControl* controller;
};

class AuthProvider : public JX_provider_i, public QL_com {
 public:
  explicit AuthProvider(std::shared_ptr<const AuthDependencies> dependencies);

  HRESULT WINAPI QueryInterface(REFIID riid, void** out) override;
  ULONG WINAPI AddRef() override;
  ULONG WINAPI Release() override;
  HRESULT WINAPI start(LPCOLESTR context, BSTR* configuration, BSTR* information) override;
  HRESULT WINAPI get_information(LPCOLESTR first, LPCOLESTR second, BSTR* information) override;
  HRESULT WINAPI notify(LPCOLESTR context, LPCOLESTR notification, BSTR* document) override;
  LONG WINAPI operation_six() override;
  // Slot 7, beyond the interface: AddRef on the object.
  virtual HRESULT WINAPI operation_seven(void* ignored, IUnknown* object);

  // The body of DllGetClassObject: a new provider for CLSID_auth_provider, queried for the
  // interface asked for; a failed query destroys it.
  static HRESULT getClassObject(std::shared_ptr<const AuthDependencies> dependencies,
                                REFCLSID clsid, REFIID riid, void** out);

  // New BSTRs; null when the document cannot be made.
  static BSTR get_configuration_document(bool system);
  BSTR get_information_document();
  static bool is_get_dc_response(LPCOLESTR text);
  // False when the text does not parse or has no "constraints/keys".
  static bool get_keys_in_constraints(LPCOLESTR text, std::vector<JX_key_id>& out);
  // Sets the event named by each HKEY_USERS subkey followed by the suffix.
  static void signal_user_logoff_events(const WCHAR* suffix);

  AuthControl* controller() const { return controllerNow().get(); }

 protected:
  // Stops the user-mode thread, waits for every notification thread to end, then deletes
  // the controller.
  ~AuthProvider() override;

 private:
  static unsigned user_mode_thread_proc(void* self);
  static DWORD WINAPI notify_thread_proc(LPVOID parameter);
  void user_mode_thread();
  void handle_os_token_answer(AuthControl& controller);
  void send_to_controller(AuthControl* controller, AuthEventPtr event);
  // The controller as it is now, or null; the reference keeps it alive while it is used.
  std::shared_ptr<AuthControl> controllerNow() const;
  // The controller that was there goes when its last user lets go of it, outside the lock.
  void setController(std::shared_ptr<AuthControl> controller);
  // Ends the user-mode thread, when there is one, and waits for it.
  void stop_user_mode_thread();
  // Closes the instance to new notification threads and waits for every one to end.
  void close_and_wait_notify_threads();
  // The bodies of the interface methods; what they raise is caught at the boundary.
  HRESULT start_instance(LPCOLESTR context, BSTR* configuration, BSTR* information);
  HRESULT get_information_of_instance(LPCOLESTR first, LPCOLESTR second, BSTR* information);
  HRESULT notify_instance(LPCOLESTR context, LPCOLESTR notification, BSTR* document);
  // After a failed start: no documents, no user-mode thread, no controller, inert.
  void abandon_start(BSTR* configuration, BSTR* information);
  static void traceFailure(const WCHAR* where) noexcept;

  QL_event m_stop{nullptr, false, true};
  std::unique_ptr<QL_event> m_logoff;
  // Set by start while the host's other threads call notify and get_information: read and
  // written only under its lock.
  mutable std::mutex m_controllerLock;
  std::shared_ptr<AuthControl> m_controller;
  QL_thread m_userModeThread;
  std::shared_ptr<const AuthDependencies> m_deps;
  // Notification threads not yet seen to end; closed to new ones by the destructor.
  std::mutex m_notifyLock;
  bool m_notifyClosed = false;
  std::list<QL_thread> m_notifyThreads;
  std::mutex m_startLock;
  bool m_startRan = false;
  // A start failed: the instance answers nothing and hands nothing on.
  std::atomic<bool> m_inert{false};
};

}  // namespace vyr::zph::authprovider
