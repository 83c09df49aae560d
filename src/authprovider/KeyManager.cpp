#include "authprovider/KeyManager.h"

#include <openssl/crypto.h>

#include <mutex>
#include <vector>

#include "base/SidHelpers.h"
#include "base/SystemHelpers.h"
#include "clients/Crypto_lib.h"
#include "clients/JX_encryption_keys.h"
#include "clients/NK_vault_driver_com.h"
#include "framework/QL_guid.h"
#include "framework/QL_string.h"
#include "framework/QL_trace.h"
#include "platform/codepage.h"
#include "platform/localmem.h"
#include "platform/security.h"
#include "proto/KeyProtocolBuffer.pb.h"

namespace vyr::zph::authprovider {

const WCHAR* const kProviderId = u"ZPH Auth Provider";

namespace {

namespace pb = com::varnok::zph::protocolBuffers;
using vyr::zph::base::SecureBuffer;

constexpr int32_t kAlreadyLoaded = static_cast<int32_t>(0xD000022Bu);

// Held for each whole list-unload-reload sequence.
std::mutex& sequenceLock() {
  static std::mutex lock;
  return lock;
}

bool sameText(const WCHAR* a, const WCHAR* b) {
  for (; *a != 0 && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

QL_guid guidText(const JX_encryption_key& key) {
  const GUID* guid = key.get_guid();
  return guid != nullptr ? QL_guid(guid) : QL_guid();
}

// A secret in a plain string the message runtime made: wiped before the message goes.
void wipe(std::string* bytes) {
  if (bytes != nullptr && !bytes->empty()) OPENSSL_cleanse(&(*bytes)[0], bytes->size());
}

std::u16string utf8ToWide(const std::string& text) {
  if (text.empty()) return std::u16string();
  int length = static_cast<int>(text.size());
  int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (units <= 0) return std::u16string();
  std::u16string wide(static_cast<size_t>(units), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), units);
  return wide;
}

// The account's SID as text, or "" when the account cannot be resolved.
std::string accountSidText(const WCHAR* account) {
  PSID sid = QL_lookup_account_sid(account);
  WCHAR* text = sid != nullptr ? QL_sid_to_string(sid) : nullptr;
  std::string narrow;
  if (text != nullptr)
    for (const WCHAR* p = text; *p != 0; ++p) narrow += static_cast<char>(*p);  // SIDs are ASCII
  QL_free(text);
  QL_free(sid);
  return narrow;
}

// Keeps this provider's keys that another credential loaded: a key id with this provider id
// and a key context other than the given one.
void keepOtherCredentialsKeys(JX_encryption_keys& keys, const WCHAR* context) {
  const WCHAR* name = u"vyr::zph::authprovider::KeyManager::loadKeys";
  JX_encryption_keys kept;
  for (JX_encryption_key& key : keys) {
    const JX_key_id* id = nullptr;
    const WCHAR* provider = nullptr;
    const WCHAR* keyContext = nullptr;
    bool keep = false;
    if (key.get_key_id(&id)) {
      QL_trace_message(name, u"Got key id %s\n", guidText(key).wstr());
      keep = id->get_provider_id(&provider) && sameText(provider, kProviderId) &&
             id->get_key_context(&keyContext) && !sameText(keyContext, context);
    }
    if (keep) {
      kept.push_back(std::move(key));
    } else {
      QL_trace_message(name, u"Adding key to erase list\n ");
    }
  }
  keys = std::move(kept);
}

// The key a Key message describes, when it can be decrypted, parsed and is still usable.
bool decryptKey(const pb::Key& message, const SecureBuffer& intermediateKey, const std::string& iv,
                const WCHAR* context, JX_encryption_key& out) {
  const WCHAR* name = u"vyr::zph::authprovider::KeyManager::loadKeys";
  const pb::Envelope& envelope = message.envelope();
  if (envelope.algorithm() != pb::Envelope::AES) {
    QL_trace_message(name, u"Invalid algorithm, skipping\n");
    return false;
  }
  SecureBuffer plain;
  bool decrypted = false;
  if (!envelope.wrappedkey().empty()) {
    plain.assign(envelope.wrappedkey());
    decrypted = Crypto_lib::lib_decrypt_buffer(
        intermediateKey.isEmpty() ? nullptr : intermediateKey.data(), intermediateKey.size(),
        iv.data(), iv.size(), plain.data(), plain.size());
  }
  if (!decrypted) {
    QL_trace_message(u"vyr::zph::authprovider::KeyManager::decryptKey",
                     u"Unable to decrypt the encoded data using the key!\n");
    QL_trace_message(name, u"failed to decrpyt from envelope\n");
    return false;
  }
  pb::WrappedKey wrapped;
  bool parsed = wrapped.ParseFromArray(plain.data(), static_cast<int>(plain.size()));
  plain.wipe();
  if (!parsed) {
    wipe(wrapped.mutable_secret());
    QL_trace_message(name, u"failed to pasrse unwrapped key\n");
    return false;
  }
  bool usable = isKeyStatusUsable(message.status());
  if (usable && message.expirydate() != 0) {
    int64_t now = vyr::zph::base::currentTimeMillis() / 1000 * 1000;
    usable = now < message.expirydate();
  }
  if (!usable) {
    wipe(wrapped.mutable_secret());
    QL_trace_message(name, u"key is not valid, skipping\n");
    return false;
  }
  // QL_guid reads any text that does not parse as the zero GUID, which names no key.
  QL_guid guid(message.guid().c_str());
  if (message.guid().find('\0') != std::string::npos || IsEqualGUID(guid, GUID_NULL)) {
    wipe(wrapped.mutable_secret());
    QL_trace_message(name, u"key GUID does not parse, skipping\n");
    return false;
  }
  out.set_key_id(JX_key_id(&guid, kProviderId, context));
  out.set_algorithm(QL_string(wrapped.algorithm().c_str()).wstr(), wrapped.strength());
  out.set_secret(reinterpret_cast<const uint8_t*>(wrapped.secret().data()),
                 static_cast<unsigned>(wrapped.secret().size()));
  out.set_name(utf8ToWide(message.name()).c_str());
  out.set_user_personal_key(message.has_userkey() && message.userkey() ? 1 : 0);
  wipe(wrapped.mutable_secret());
  return true;
}

}  // namespace

bool isKeyStatusUsable(const std::string& status) {
  return status != "FAILED_INACTIVE" && status != "FAILED_EXPIRED";
}

bool KeyManager::loadKeys(SecureBuffer& intermediateKey, const std::string& keys, int tokenType) {
  const WCHAR* name = u"vyr::zph::authprovider::KeyManager::loadKeys";
  QL_trace(name, 0);
  pb::Keys message;
  if (!message.ParseFromString(keys)) return false;
  QL_stringf context(u"%d", tokenType);

  std::lock_guard<std::mutex> sequence(sequenceLock());
  NK_vault_driver_com vault;
  JX_encryption_keys list;
  int32_t listed = vault.save_bkeys(list);
  if (listed != 0) {
    QL_trace_message(name, u"Error in save_bkeys: %08X\n", static_cast<unsigned>(listed));
  } else {
    QL_trace_message(name, u"save_bkeys, %d keys returned\n", static_cast<int>(list.size()));
    keepOtherCredentialsKeys(list, context.wstr());
  }
  for (const pb::Key& key : message.key()) {
    JX_encryption_key decrypted;
    if (decryptKey(key, intermediateKey, message.iv(), context.wstr(), decrypted))
      list.push_back(std::move(decrypted));
  }
  return reloadAll(vault, list);
}

// Unloads this system's keys and loads the given set; true when one load succeeded or there
// was nothing to load. Each secret is wiped once its key has been sent.
bool KeyManager::reloadAll(NK_vault_driver_com& vault, JX_encryption_keys& keys) {
  vault.unload_user_bkeys(nullptr);
  bool loaded = keys.empty();
  for (JX_encryption_key& key : keys) {
    if (loadKeyOn(vault, key)) loaded = true;
    key.clear_secret();
  }
  return loaded;
}

bool KeyManager::loadKey(const JX_encryption_key& key) {
  NK_vault_driver_com vault;
  return loadKeyOn(vault, key);
}

// A sequence's loads go through the sequence's own client.
bool KeyManager::loadKeyOn(NK_vault_driver_com& vault, const JX_encryption_key& key) {
  const WCHAR* name = u"vyr::zph::authprovider::KeyManager::loadKey";
  QL_trace(name, 0);
  int32_t status = 0;
  int32_t sent = vault.load_bkey(key, &status, 1);
  QL_guid id = guidText(key);
  if (sent < 0) {
    QL_trace_message(name, u"Failed to load key %s driver comms error: 0x%08x\n", id.wstr(),
                     static_cast<unsigned>(sent));
    return false;
  }
  if (status >= 0) {
    QL_trace_message(name, u"key %s loaded\n", id.wstr());
    return true;
  }
  if (status == kAlreadyLoaded) {
    QL_trace_message(name, u"Key %s already loaded\n", id.wstr());
    return true;
  }
  QL_trace_message(name, u"Failed to load key %s, key no longer required.\n", id.wstr());
  return false;
}

bool KeyManager::unloadKey(const WCHAR* guidText) {
  const WCHAR* name = u"vyr::zph::authprovider::KeyManager::unloadKey";
  QL_trace(name, 0);
  QL_guid target(guidText);
  if (guidText == nullptr || IsEqualGUID(target, GUID_NULL)) {
    QL_trace_message(name, u"Not a key GUID: %s\n", guidText != nullptr ? guidText : u"(null)");
    return false;
  }
  JX_key_id targetId(&target, nullptr, nullptr);

  std::lock_guard<std::mutex> sequence(sequenceLock());
  NK_vault_driver_com vault;
  JX_encryption_keys list;
  int32_t sent = 0;
  // A listing that failed is no empty vault: unloading would drop every key for good.
  if (vault.save_bkeys(list, &sent) != 0 || sent < 0) return false;
  for (auto it = list.begin(); it != list.end(); ++it) {
    const JX_key_id* id = nullptr;
    if (it->get_key_id(&id) && *id == targetId) {
      list.erase(it);
      break;
    }
  }
  int32_t unloaded = vault.unload_user_bkeys(nullptr);
  for (JX_encryption_key& key : list) {
    loadKeyOn(vault, key);
    key.clear_secret();
  }
  // The driver may write status 0 into its reply (0x10000000): only a negative answer fails.
  if (unloaded < 0) return false;
  // A key that this system did not load survives the unload.
  JX_encryption_keys after;
  if (vault.save_bkeys(after) != 0) return false;
  for (const JX_encryption_key& key : after) {
    const JX_key_id* id = nullptr;
    if (key.get_key_id(&id) && *id == targetId) {
      QL_trace_message(name, u"Key %s is still loaded\n", target.wstr());
      return false;
    }
  }
  return true;
}

bool KeyManager::unloadAllKeys() {
  QL_trace(u"vyr::zph::authprovider::KeyManager::unloadAllKeys", 0);
  std::lock_guard<std::mutex> sequence(sequenceLock());
  return NK_vault_driver_com().unload_user_bkeys(nullptr) >= 0;
}

bool KeyManager::isKeyLoaded(const JX_key_id& keyId) {
  QL_trace(u"vyr::zph::authprovider::KeyManager::isKeyLoaded", 0);
  JX_encryption_keys list;
  if (NK_vault_driver_com().save_bkeys(list) != 0) return false;
  for (const JX_encryption_key& key : list) {
    const JX_key_id* id = nullptr;
    if (key.get_key_id(&id) && *id == keyId) return true;
  }
  return false;
}

int KeyManager::getUserLoadedKeyCount(const WCHAR* account) {
  const WCHAR* name = u"vyr::zph::authprovider::KeyManager::getUserLoadedKeyCount";
  QL_trace(name, 0);
  if (account == nullptr) return 0;
  std::string sid = accountSidText(account);
  unsigned count = 0;
  int32_t result =
      NK_vault_driver_com().count_user_bkeys(sid.empty() ? nullptr : sid.c_str(), &count);
  if (result < 0) {
    if (sid.empty())
      QL_trace_message(name, u"Failed to get key count for user %s, error: 0x%08x\n", account,
                       static_cast<unsigned>(result));
    else
      QL_trace_message(name, u"Failed to get key count for user %S, error: 0x%08x\n", sid.c_str(),
                       static_cast<unsigned>(result));
    return 0;
  }
  return static_cast<int>(count);
}

}  // namespace vyr::zph::authprovider
