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
