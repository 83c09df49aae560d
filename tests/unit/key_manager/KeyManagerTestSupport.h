// Shared by the key manager tests: the crypto module and the vault stand-in in a fresh root,
// Keys messages built the way the management server builds them, and the vault's listing.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VaultControlClient.h"
#include "authprovider/KeyManager.h"
#include "base/SecureBuffer.h"
#include "clients/Crypto_lib.h"
#include "clients/JX_encryption_keys.h"
#include "clients/NK_vault_driver_com.h"
#include "framework/QL_guid.h"
#include "proto/KeyProtocolBuffer.pb.h"
#include "unit/clients/CryptoTestRoot.h"
#include "unit/vault_client/VaultClientTestSupport.h"

namespace zph::keymanager::test {

namespace pb = com::varnok::zph::protocolBuffers;

inline const std::string kIv(32, '\x17');

inline vyr::zph::base::SecureBuffer intermediateKey(char fill = '\x42') {
  std::string bytes(32, fill);
  return vyr::zph::base::SecureBuffer(bytes.data(), bytes.size());
}

// The braced text of a test GUID that ends in n.
inline std::string guidText(int n) {
  char text[40];
  snprintf(text, sizeof(text), "{9670BF2B-DAB0-4198-1122-3344556677%02X}", n & 0xFF);
  return text;
}

inline GUID guidOf(int n) { return QL_guid(guidText(n).c_str()); }

struct KeySpec {
  KeySpec(int number) : n(number) {}  // NOLINT: {1} reads as key 1
  int n = 0;
  std::string secret = std::string(32, '\x5C');  // the cipher needs 16 bytes or more
  std::string status = "ACTIVE";
  int64_t expiry = 0;  // 0: absent
  bool userkey = false;
  pb::Envelope::Algorithm algorithm = pb::Envelope::AES;
  std::string guid;       // overrides guidText(n)
  std::string plaintext;  // overrides the serialised WrappedKey
  bool emptyEnvelope = false;
};

inline pb::Key makeKey(const KeySpec& spec, const vyr::zph::base::SecureBuffer& k) {
  pb::WrappedKey wrapped;
  wrapped.set_algorithm("QL1F");
  wrapped.set_strength(256);
  wrapped.set_secret(spec.secret);
  std::string plain = spec.plaintext.empty() ? wrapped.SerializeAsString() : spec.plaintext;
  EXPECT_TRUE(Crypto_lib::lib_encrypt_buffer(k.data(), k.size(), kIv.data(), kIv.size(), &plain[0],
                                             plain.size()));
  pb::Key key;
  key.set_guid(spec.guid.empty() ? guidText(spec.n) : spec.guid);
  key.set_keyid(spec.n);
  key.set_assignmentid(spec.n);
  key.set_status(spec.status);
  key.set_name("Key " + std::to_string(spec.n) + " \xC3\xA4");
  if (spec.expiry != 0) key.set_expirydate(spec.expiry);
  if (spec.userkey) key.set_userkey(true);
  pb::Envelope* envelope = key.mutable_envelope();
  envelope->set_originalsize(static_cast<int>(plain.size()));
  envelope->set_algorithm(spec.algorithm);
  envelope->set_wrappedkey(spec.emptyEnvelope ? std::string() : plain);
  return key;
}

inline std::string makeKeys(const std::vector<KeySpec>& specs,
                            const vyr::zph::base::SecureBuffer& k) {
  pb::Keys keys;
  keys.set_iv(kIv);
  for (const KeySpec& spec : specs) *keys.add_key() = makeKey(spec, k);
  return keys.SerializeAsString();
}

struct Listed {
  int n;
  std::u16string provider;
  std::u16string context;
  bool operator==(const Listed& o) const {
    return n == o.n && provider == o.provider && context == o.context;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << l.n << "/" << std::string(l.provider.begin(), l.provider.end()) << "/"
            << std::string(l.context.begin(), l.context.end());
}

// What the vault holds: each key's GUID's last byte, provider id and key context.
inline std::vector<Listed> vaultKeys() {
  JX_encryption_keys keys;
  EXPECT_EQ(NK_vault_driver_com().save_bkeys(keys), 0);
  std::vector<Listed> out;
  for (const JX_encryption_key& key : keys) {
    const JX_key_id* id = nullptr;
    const WCHAR* provider = u"";
    const WCHAR* context = u"";
    if (key.get_key_id(&id)) {
      id->get_provider_id(&provider);
      id->get_key_context(&context);
    }
    out.push_back({key.get_guid() ? key.get_guid()->Data4[7] : -1, provider, context});
  }
  return out;
}

inline Listed ours(int n, const char16_t* context) { return {n, u"ZPH Auth Provider", context}; }

class KeyManagerFixture : public zph::test::CryptoTestRoot {
 protected:
  void SetUp() override {
    CryptoTestRoot::SetUp();
    installModule();
    zph::platform::set_setting("identity_sid", "S-1-5-21-1-2-3-1001");
    vault_ = std::make_unique<zph::vaultclient::test::StandInVault>();
  }
  void TearDown() override {
    control_.reset();
    vault_.reset();
    CryptoTestRoot::TearDown();
  }

  // A key of another component, which this system's unload leaves alone.
  void seedForeignKey(int n) {
    zph::vault::VaultKey key;
    GUID g = guidOf(n);
    std::memcpy(key.guid.data(), &g, sizeof(g));
    key.algorithm = 0x1F;
    key.provider_id = "Other Provider";
    key.key_context = "1";
    key.secret.assign(3, 0x33);
    key.owner_sid = u"S-1-5-21-1-2-3-1001";
    ASSERT_EQ(control().seed_key(key), static_cast<DWORD>(ERROR_SUCCESS));
  }
  zph::vault::VaultControlClient& control() {
    if (!control_) control_ = std::make_unique<zph::vault::VaultControlClient>();
    return *control_;
  }

  vyr::zph::base::SecureBuffer k_ = intermediateKey();
  std::unique_ptr<zph::vaultclient::test::StandInVault> vault_;
  std::unique_ptr<zph::vault::VaultControlClient> control_;
  vyr::zph::authprovider::KeyManager manager_;
};

}  // namespace zph::keymanager::test
