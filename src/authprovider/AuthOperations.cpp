// The operations object's making, the controller's access and the helpers every part uses.
#include "authprovider/AuthOperations.h"

#include "authprovider/AuthControl.h"
#include "authprovider/KeyManager.h"
#include "base/Exceptions.h"
#include "framework/QL_trace.h"
#include "proto/KeyProtocolBuffer.pb.h"

namespace vyr::zph::authprovider {

namespace {

class ControllerAccess : public IAuthController {
 public:
  explicit ControllerAccess(AuthControl& control) : m_control(control) {}
  AuthState state() const override { return m_control.state(); }
  void setState(AuthState state) override { m_control.setState(state); }
  void addEvent(const AuthEventPtr& event) override { m_control.addEvent(event); }
  AuthEventPtr currentEvent() const override { return m_control.currentEvent(); }
  int lastCredential() const override { return m_control.lastCredential(); }
  void setLastCredential(int credential) override { m_control.setLastCredential(credential); }
  std::u16string readerName() override { return m_control.readerName(); }
  void setReaderName(const std::u16string& name) override { m_control.setReaderName(name); }
  void setReaderMonitor(std::unique_ptr<IReaderMonitor> monitor) override {
    m_control.setReaderMonitor(std::move(monitor));
  }
  auth::IReaderNotifyTarget& readerTarget() override { return m_control; }
  void smartcard_removed() override { m_control.smartcard_removed(); }
  std::u16string osTokenEventName() const override { return m_control.osTokenEventName(); }
  std::recursive_mutex& controllerLock() override { return m_control.controllerLock(); }
  void keyLoadRequested() override { m_control.keyLoadRequested(); }
  void allKeysUnloaded() override { m_control.allKeysUnloaded(); }

 private:
  AuthControl& m_control;
};

}  // namespace

std::unique_ptr<IAuthController> makeControllerAccess(AuthControl& control) {
  return std::make_unique<ControllerAccess>(control);
}

int mapUiCredIdToTokenType(int kind) {
  switch (kind) {
    case 0:
      return TOKEN_PASSWORD;
    case 1:
    case 2:
      return TOKEN_SMARTCARD;
    default:
      return 0;
  }
}

int mapTokenTypeToUiCredId(int tokenType) {
  switch (tokenType) {
    case TOKEN_PASSWORD:
      return 0;
    case TOKEN_SMARTCARD:
      return 1;
    default:
      return 9;
  }
}

bool hasUsableKey(const std::string& keys) {
  QL_trace(u"vyr::zph::authprovider::hasUsableKey", 0);
  com::varnok::zph::protocolBuffers::Keys message;
  if (!message.ParseFromString(keys)) return false;
  for (const auto& key : message.key()) {
    if (isKeyStatusUsable(key.status())) return true;
  }
  return false;
}

bool splitString(const std::u16string& text, std::u16string& before, std::u16string& after,
                 char16_t separator) {
  const auto at = text.find(separator);
  if (at == std::u16string::npos) return false;
  before = text.substr(0, at);
  after = text.substr(at + 1);
  return true;
}

AuthOperations::AuthOperations(AuthOperationsParts parts) : m_parts(std::move(parts)) {
  QL_trace(u"vyr::zph::authprovider::AuthOperations::AuthOperations", 0);
  const AuthOperationsParts& p = m_parts;
  if (!p.controller || !p.policy || !p.broadcast || !p.users || !p.loadedUser || !p.pingedUsers ||
      !p.password || !p.smartcard || !p.osToken || !p.keys || !p.sso || !p.identity ||
      !p.lastLogon || !p.postAuthSync || !p.ui || !p.readers || !p.sleeper) {
    throw base::InvalidParameter("AuthOperations needs every part.", ZPH_FILE, __LINE__);
  }
}

bool AuthOperations::policyBool(IAuthPolicy& policy, const WCHAR* key) {
  bool value = false;
  if (!policy.getBool(key, &value)) return false;
  return value;
}

}  // namespace vyr::zph::authprovider
