#include "module/ModuleAdapters.h"

#include <openssl/crypto.h>

#include <string>

#include "authprovider/AuthControl.h"
#include "base/Exceptions.h"
#include "base/Policy.h"

namespace vyr::zph::authprovider {

namespace {

// Neither the controller's step-4 reload nor the synchronisation's push drops the user when
// the load fails.
constexpr bool kKeepUserOnFailure = false;

}  // namespace

ModuleUserData::ModuleUserData(std::shared_ptr<UserDataRecords> user,
                               std::shared_ptr<iUiControl> ui)
    : m_user(std::move(user)), m_ui(std::move(ui)) {}

bool ModuleUserData::isUserLoaded() { return m_user->isUserLoaded(); }

std::u16string ModuleUserData::activeUser(int hintType) {
  std::u16string out;
  m_user->getActiveUser(hintType, out);
  return out;
}

std::u16string ModuleUserData::logonName() { return activeUser(Hint_Name); }

std::u16string ModuleUserData::directoryId() { return activeUser(Hint_UUID); }

std::u16string ModuleUserData::hintText() { return m_user->getHint().value; }

std::u16string ModuleUserData::hintTypeName() {
  return authprovider::hintTypeName(m_user->getHint().type);
}

int ModuleUserData::reloadUserData(int loadType, bool withDialogs) {
  return m_user->reloadUserData(loadType, kKeepUserOnFailure, withDialogs ? m_ui.get() : nullptr);
}

bool ModuleUserData::isTokenAssignedForKey(const JX_key_id& keyId, TokenType tokenType) {
  return m_user->isTokenAssignedForKey(keyId, tokenType);
}

bool ModuleUserData::allKeysOnOsToken() {
  if (!m_user->isUserLoaded()) return false;
  const UserDataControl& control = *m_user->control();
  return static_cast<size_t>(control.getTokenKeyAssignmentCount(TOKEN_OS)) ==
         control.getKeyAssignmentCount();
}

bool ModuleUserData::hasToken(TokenType tokenType) {
  switch (tokenType) {
    case TOKEN_PASSWORD:
      return m_user->isPasswordAssigned();
    case TOKEN_SMARTCARD:
      return m_user->isScPkiAssigned();
    case TOKEN_OS:
      return m_user->isOsAssigned();
  }
  return false;
}

bool ModuleUserData::wasSyncWarningShown() { return m_user->control()->wasSyncWarningShown(); }

bool ModuleUserData::isUnsynchronised() { return m_user->isUnsynchronised(); }

void ModuleUiUserData::getLogonName(UserDataControl* user, QL_string& out) {
  if (user == nullptr || !user->isUserLoaded()) return;
  std::u16string name;
  user->getActiveUser(Hint_Name, name);
  out = name.c_str();
}

int ModuleUiUserData::getPasswordState(UserDataControl* user) {
  return user == nullptr ? 0 : user->getPasswordState();
}

int ModuleUiUserData::getPasswordAutoId(UserDataControl* user) {
  return user == nullptr ? 0 : user->getPasswordAutoId();
}

int ModuleUiUserData::getScPkiAutoId(UserDataControl* user) {
  return user == nullptr ? 0 : user->getScPkiAutoId();
}

namespace {

// One policy object: the document is fetched on the first query and kept for its life.
class ModulePolicyReader : public IAuthPolicy {
 public:
  bool getBool(const WCHAR* key, bool* out) override { return m_policy.getBool(key, out); }
  bool getInt(const WCHAR* key, int* out) override { return m_policy.getInt(key, out); }
  std::unique_ptr<IAuthPolicy> reader() override { return std::make_unique<ModulePolicyReader>(); }

 private:
  base::Policy m_policy;
};

class ModuleUiPolicyReader : public iUiPolicy {
 public:
  bool getBool(const QL_string& key, bool* out) override { return m_policy.getBool(key, out); }
  bool getString(const QL_string& key, QL_string& out) override {
    return m_policy.getString(key, out);
  }
  std::unique_ptr<iUiPolicy> reader() override { return std::make_unique<ModuleUiPolicyReader>(); }

 private:
  base::Policy m_policy;
};

}  // namespace

bool ModulePolicy::getBool(const WCHAR* key, bool* out) { return base::Policy().getBool(key, out); }

bool ModulePolicy::getInt(const WCHAR* key, int* out) { return base::Policy().getInt(key, out); }

std::unique_ptr<IAuthPolicy> ModulePolicy::reader() {
  return std::make_unique<ModulePolicyReader>();
}

bool ModuleUiPolicy::getBool(const QL_string& key, bool* out) {
  return base::Policy().getBool(key, out);
}

bool ModuleUiPolicy::getString(const QL_string& key, QL_string& out) {
  return base::Policy().getString(key, out);
}

std::unique_ptr<iUiPolicy> ModuleUiPolicy::reader() {
  return std::make_unique<ModuleUiPolicyReader>();
}

namespace {

// The answer as the request code takes it; it carries the protected key, so it is wiped when
// it goes.
class WipedAnswer {
 public:
  explicit WipedAnswer(const std::vector<uint8_t>& data) : m_bytes(data.begin(), data.end()) {}
  ~WipedAnswer() {
    if (!m_bytes.empty()) OPENSSL_cleanse(&m_bytes[0], m_bytes.size());
  }
  WipedAnswer(const WipedAnswer&) = delete;
  WipedAnswer& operator=(const WipedAnswer&) = delete;
  const std::string& get() const { return m_bytes; }

 private:
  std::string m_bytes;
};

struct ModuleUi {
  ModuleUiPolicy policy;
  ModuleUiUserData userData;
  UiControl ui{&policy, &userData};
};

}  // namespace

std::shared_ptr<UiControl> makeModuleUi() {
  auto made = std::make_shared<ModuleUi>();
  return std::shared_ptr<UiControl>(made, &made->ui);
}

IPostAuthSync& SyncLink::sync() {
  if (m_sync == nullptr)
    throw base::InitialisationFailure("The synchronisation is not made yet.", ZPH_FILE, __LINE__);
  return *m_sync;
}

void SyncLink::start(bool resetUser, bool showDialogs) { sync().start(resetUser, showDialogs); }

void SyncLink::stop() { sync().stop(); }

void SyncLink::end() { sync().end(); }

void ControllerErrorDisplay::showauthError() { m_control.showauthError(); }

bool ModuleServerRequests::server_receive_ost(const std::vector<uint8_t>& data,
                                              AuthControl* control) {
  const WipedAnswer answer(data);
  if (control == nullptr) return UserSvrRequests::server_receive_ost(answer.get(), nullptr);
  ControllerErrorDisplay display(*control);
  return UserSvrRequests::server_receive_ost(answer.get(), &display);
}

}  // namespace vyr::zph::authprovider
