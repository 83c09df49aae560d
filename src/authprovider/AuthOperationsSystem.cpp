#include "authprovider/AuthOperationsSystem.h"

#include <memory>

#include "base/ComputerName.h"
#include "base/Context.h"
#include "base/ExceptionStack.h"
#include "base/SidHelpers.h"
#include "clients/NK_sso_data.h"
#include "clients/NK_vault_driver_com.h"
#include "framework/QL_trace.h"
#include "platform/threads.h"
#include "user/UserService.h"

namespace vyr::zph::authprovider {

std::unique_ptr<IUserRecords> UserDataRecords::copy() const {
  return std::make_unique<UserDataRecords>(m_control);
}

void UserDataRecords::assign(const IUserRecords& other) {
  m_control = dynamic_cast<const UserDataRecords&>(other).m_control;
}

int UserDataRecords::loadUserData(int loadType, const UserHint& hint, bool resetUser,
                                  iUiControl* ui) {
  return m_control.loadUserData(loadType, hint, resetUser, ui);
}

int UserDataRecords::reloadUserData(int loadType, bool resetUser, iUiControl* ui) {
  return m_control.reloadUserData(loadType, resetUser, ui);
}

void UserDataRecords::dropUser() {
  // The server's answer already removed the local row: a local load that resets the user
  // finds nothing and keeps the hint.
  const UserHint hint = m_control.getHint();
  m_control.loadUserData(UserDataControl::kLoadLocal, hint, true, nullptr);
}

void UserDataRecords::getActiveUser(int hintType, std::u16string& out) const {
  m_control.getActiveUser(hintType, out);
}

void UserDataRecords::getUserInternalNetBiosServerID(std::u16string& out) const {
  m_control.getUserInternalNetBiosServerID(out);
}

int UserDataRecords::getTokenKeyAssignmentCount(int tokenType) const {
  return m_control.isUserLoaded() ? m_control.getTokenKeyAssignmentCount(tokenType) : 0;
}

bool UserDataRecords::isTokenAssignedForKey(const JX_key_id& key, int tokenType) const {
  return m_control.isTokenAssignedForKey(key, tokenType);
}

bool UserDataRecords::anyCredentialAssignedForKey(const JX_key_id& key) const {
  return m_control.anyCredentialAssignedForKey(key);
}

std::vector<user::KeyAssignment> UserDataRecords::keyAssignments() const {
  std::vector<user::KeyAssignment> out;
  if (!m_control.isUserLoaded()) return out;
  const size_t count = m_control.getKeyAssignmentCount();
  for (size_t i = 0; i < count; ++i) out.push_back(*m_control.getKeyAssignment(i));
  return out;
}

std::vector<user::KeyAssignment> UserDataRecords::getKeyAssignments(
    const std::u16string& keyGuid) const {
  return m_control.getKeyAssignments(keyGuid);
}

namespace {
UserDataControl* controlOf(IUserRecords& user) { return user.control(); }
}  // namespace

bool PasswordControlCredential::authenticateUser(IUserRecords& user, const QL_string& secret,
                                                 bool silent) {
  return m_control->authenticateUser(controlOf(user), secret, silent);
}

bool PasswordControlCredential::isPasswordChangeRequired(IUserRecords& user) {
  return m_control->isPasswordChangeRequired(controlOf(user));
}

int PasswordControlCredential::isPasswordChangeWarningRequired(IUserRecords& user) {
  return m_control->isPasswordChangeWarningRequired(controlOf(user));
}

bool PasswordControlCredential::changePassword(IUserRecords& user, int mode,
                                               const QL_string& secret) {
  return m_control->changePassword(controlOf(user), mode, secret);
}

void PasswordControlCredential::showTimeoutIfRequired(IUserRecords& user) {
  m_control->showTimeoutIfRequired(controlOf(user));
}

bool KeyManagerKeys::loadKeys(base::SecureBuffer& intermediateKey, const std::string& keys,
                              int tokenType) {
  return m_keys.loadKeys(intermediateKey, keys, tokenType);
}

bool KeyManagerKeys::unloadKey(const WCHAR* guid) { return m_keys.unloadKey(guid); }

bool KeyManagerKeys::unloadAllKeys() { return m_keys.unloadAllKeys(); }

bool KeyManagerKeys::isKeyLoaded(const JX_key_id& keyId) { return m_keys.isKeyLoaded(keyId); }

int KeyManagerKeys::getUserLoadedKeyCount(const WCHAR* account) {
  return m_keys.getUserLoadedKeyCount(account);
}

int32_t VaultSsoSource::retrieve_sso_data(NK_sso_data& out) {
  NK_vault_driver_com vault;
  return vault.retrieve_sso_data(out);
}

std::u16string SystemIdentity::userNameSam() { return QL_get_user_name_sam(); }

bool SystemIdentity::isLocalComputer(const WCHAR* domain) { return base::isLocalComputer(domain); }

bool UserServiceLastLogon::getLastLoggedInUser(std::u16string& directoryId) {
  const WCHAR* name = u"vyr::zph::authprovider::AuthControl::getLastLoggedInUser";
  QL_trace(name, 0);
  try {
    user::UserService service(std::make_shared<base::Context>());
    directoryId = service.getLastUserLogon().DirectoryId;
    return true;
  } catch (const base::ExceptionStack& e) {
    QL_trace_message(name, u"UNHANDLED %S exception %i caught\n%S.\n", e.getName().c_str(),
                     static_cast<int>(e.getErrorCode()), e.what());
  } catch (...) {
    QL_trace_message(name, u"UNHANDLED non-ExceptionStack exception.\n");
  }
  return false;
}

void SystemSleeper::sleep(DWORD milliseconds) { Sleep(milliseconds); }

}  // namespace vyr::zph::authprovider
