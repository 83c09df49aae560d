// The OS-token plug-in, one for the process. This form cannot yet open an OS token: init and
// logon answer false. Its logged-on and initialisation-pending flags are kept as the full
// plug-in keeps them.
#pragma once

#include <atomic>
#include <string>

#include "authprovider/AuthDependencies.h"
#include "base/SecureBuffer.h"

namespace vyr::zph::authprovider {

class IUserRecords;
class iUiControl;

class OStokenPlugin : public IOsToken {
 public:
  // reset: logged on, but the user's OS token has lost its data since.
  virtual bool isAuthenticated(IUserRecords& user, bool& reset);
  bool isAuthenticated() override;
  virtual bool isInitPending();
  virtual bool init(IUserRecords& user, iUiControl* ui, const std::u16string& eventName);
  virtual bool logon(IUserRecords& user, base::SecureBuffer& key, std::string& wrappedKeys);
  void keysUnloaded() override;
  void resetInitPending() override;

 protected:
  std::atomic<bool> m_loggedOn{false};
  std::atomic<bool> m_initPending{false};
};

}  // namespace vyr::zph::authprovider
