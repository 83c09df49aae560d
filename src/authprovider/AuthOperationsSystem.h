// The operations' parts that the system already has: the key manager, the vault's
// single-sign-on record, the Windows identity, the last logged-on user and the sleep.
#pragma once

#include "authprovider/AuthOperationsParts.h"
#include "authprovider/KeyManager.h"

namespace vyr::zph::authprovider {

class KeyManagerKeys : public IAuthKeys {
 public:
  bool loadKeys(base::SecureBuffer& intermediateKey, const std::string& keys,
                int tokenType) override;
  bool unloadKey(const WCHAR* guid) override;
  bool unloadAllKeys() override;
  bool isKeyLoaded(const JX_key_id& keyId) override;
  int getUserLoadedKeyCount(const WCHAR* account) override;

 private:
  KeyManager m_keys;
};

// A new vault-driver client for each record.
class VaultSsoSource : public IAuthSsoSource {
 public:
  int32_t retrieve_sso_data(NK_sso_data& out) override;
};

class SystemIdentity : public IAuthIdentity {
 public:
  std::u16string userNameSam() override;
  bool isLocalComputer(const WCHAR* domain) override;
};

// Asks a new user service on a new default context.
class UserServiceLastLogon : public ILastLogonReader {
 public:
  bool getLastLoggedInUser(std::u16string& directoryId) override;
};

class SystemSleeper : public IAuthSleeper {
 public:
  void sleep(DWORD milliseconds) override;
};

}  // namespace vyr::zph::authprovider
