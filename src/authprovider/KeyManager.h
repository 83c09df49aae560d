// Turns a credential's wrapped keys into keys loaded in the vault driver, and takes them out
// again. The key manager holds no state: the vault does. Its list-unload-reload sequences
// (loadKeys, unloadKey, unloadAllKeys) run one at a time in the process, whichever thread
// calls them, since a second sequence would unload keys the first is about to reload.
#pragma once

#include <string>

#include "base/SecureBuffer.h"
#include "clients/JX_encryption_key.h"
#include "clients/JX_key_id.h"
#include "platform/win32.h"

class NK_vault_driver_com;
class JX_encryption_keys;

namespace vyr::zph::authprovider {

// The provider id written into every key this system loads.
extern const WCHAR* const kProviderId;

// False for exactly "FAILED_INACTIVE" or "FAILED_EXPIRED", true for any other text.
bool isKeyStatusUsable(const std::string& status);

class KeyManager {
 public:
  KeyManager() = default;
  virtual ~KeyManager() = default;

  // Decrypts the usable keys of a serialised Keys message with the credential's intermediate
  // key, keeps this provider's keys of the user's other credentials, and loads that set.
  // tokenType: 1 password, 2 smartcard or its recovery, 3 OS token.
  bool loadKeys(vyr::zph::base::SecureBuffer& intermediateKey, const std::string& keys,
                int tokenType);
  bool loadKey(const JX_encryption_key& key);
  // guid: braced or bare GUID text, any letter case. True when the vault answered the unload
  // and the key is no longer listed.
  bool unloadKey(const WCHAR* guid);
  bool unloadAllKeys();
  bool isKeyLoaded(const JX_key_id& keyId);
  // account: DOMAIN\user, or null.
  int getUserLoadedKeyCount(const WCHAR* account);

 private:
  bool loadKeyOn(NK_vault_driver_com& vault, const JX_encryption_key& key);
  bool reloadAll(NK_vault_driver_com& vault, JX_encryption_keys& keys);
};

}  // namespace vyr::zph::authprovider
