// The OS token, one plug-in for the process: a key pair whose private half is kept under the
// data-protection API for the Windows user, so that a Windows logon opens the user's key
// that the management server protected for the public half. Two process-wide flags: logged
// on (the keys were loaded with the OS token) and initialisation pending (a request went to
// the server and its answer is awaited).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "authprovider/AuthDependencies.h"
#include "base/SecureBuffer.h"

namespace vyr::zph::audit {
class AuditEventManager;
}

namespace vyr::zph::authprovider {

class IUserRecords;
class iUiControl;

class OStokenPlugin : public IOsToken {
 public:
  OStokenPlugin();
  // audit: where the plug-in's audit events go.
  explicit OStokenPlugin(std::shared_ptr<audit::AuditEventManager> audit);
  ~OStokenPlugin() override;

  // reset: the plug-in was logged on but the user's OS token has lost its Data since; the
  // flag is then cleared.
  virtual bool isAuthenticated(IUserRecords& user, bool& reset);
  bool isAuthenticated() override;
  // Clears the pending flag when the user's OS token has no KivComm any more.
  virtual bool isInitPending(IUserRecords& user);
  // True only when the token can be used for a logon now. Waits on the core service and on
  // the directory-password dialog: never call it under the controller lock. Only a failure to
  // send its failure audit event leaves it (AuditEventFailed).
  virtual bool init(IUserRecords& user, iUiControl* ui, const std::u16string& eventName);
  // Never throws. A blob or Data that does not open removes the user's OS-token data; any
  // other failure leaves it for the next attempt.
  virtual bool logon(IUserRecords& user, base::SecureBuffer& key, std::string& wrappedKeys);
  void keysUnloaded() override;
  void resetInitPending() override;

 protected:
  std::atomic<bool> m_loggedOn{false};
  std::atomic<bool> m_initPending{false};

 private:
  void sendInitRequest(IUserRecords& user, iUiControl* ui, const std::u16string& eventName);
  void sendAudit(int eventId, int severity, const std::u16string& directoryId);

  std::shared_ptr<audit::AuditEventManager> m_audit;
};

}  // namespace vyr::zph::authprovider
