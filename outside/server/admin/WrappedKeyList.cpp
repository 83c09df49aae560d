#include "WrappedKeyList.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "clients/Crypto_lib.h"

namespace zph::server {

namespace {

// The message runtime keeps the secret in a plain string: wiped before the message goes.
class WipedWrappedKey {
 public:
  ~WipedWrappedKey() {
    std::string* secret = key.mutable_secret();
    if (!secret->empty()) OPENSSL_cleanse(&(*secret)[0], secret->size());
  }
  keyproto::WrappedKey key;
};

bool cipher(bool decrypt, const SecretBytes& key, const std::string& iv, SecretBytes& data) {
  if (key.size() < Crypto_lib::kCipherKeyLength || data.empty()) return false;
  return decrypt ? Crypto_lib::lib_decrypt_buffer(key.data(), key.size(), iv.data(), iv.size(),
                                                  data.data(), data.size())
                 : Crypto_lib::lib_encrypt_buffer(key.data(), key.size(), iv.data(), iv.size(),
                                                  data.data(), data.size());
}

}  // namespace

SecretBytes random_secret(size_t n) {
  SecretBytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random bytes");
  return out;
}

WrappedKeyList::WrappedKeyList() {
  const SecretBytes iv = random_secret(Crypto_lib::kCipherIvLength);
  keys_.set_iv(std::string(reinterpret_cast<const char*>(iv.data()), iv.size()));
}

WrappedKeyList WrappedKeyList::parse(const std::string& bytes) {
  WrappedKeyList list;
  if (!list.keys_.ParseFromString(bytes))
    throw std::runtime_error("the token's wrapped keys are not a complete Keys message");
  return list;
}

const keyproto::Key* WrappedKeyList::find(const std::string& guid) const {
  for (const auto& key : keys_.key())
    if (key.guid() == guid) return &key;
  return nullptr;
}

void WrappedKeyList::add(const KeyEntry& entry, const SecretBytes& secret,
                         const SecretBytes& intermediate_key) {
  WipedWrappedKey wrapped;
  wrapped.key.set_algorithm(kAlgorithm);
  wrapped.key.set_strength(kStrength);
  wrapped.key.set_secret(std::string(reinterpret_cast<const char*>(secret.data()), secret.size()));
  SecretBytes plain(wrapped.key.ByteSizeLong());
  if (!wrapped.key.SerializeToArray(plain.data(), static_cast<int>(plain.size())) ||
      !cipher(false, intermediate_key, keys_.iv(), plain))
    throw std::runtime_error("wrapping a key under the intermediate key failed");

  keyproto::Key* key = keys_.add_key();
  key->set_guid(entry.guid);
  key->set_keyid(entry.key_id);
  key->set_assignmentid(entry.assignment_id);
  key->set_status("ACTIVE");
  key->set_name(entry.name);
  if (entry.user_key) key->set_userkey(true);
  keyproto::Envelope* envelope = key->mutable_envelope();
  envelope->set_originalsize(static_cast<int32_t>(plain.size()));
  envelope->set_algorithm(keyproto::Envelope::AES);
  envelope->set_wrappedkey(std::string(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

bool WrappedKeyList::remove(const std::string& guid) {
  auto* keys = keys_.mutable_key();
  for (int i = 0; i < keys->size(); ++i) {
    if (keys->Get(i).guid() != guid) continue;
    keys->DeleteSubrange(i, 1);
    return true;
  }
  return false;
}

SecretBytes WrappedKeyList::open(const keyproto::Key& key,
                                 const SecretBytes& intermediate_key) const {
  const std::string& sealed = key.envelope().wrappedkey();
  SecretBytes plain(sealed.data(), sealed.size());
  if (key.envelope().algorithm() != keyproto::Envelope::AES ||
      !cipher(true, intermediate_key, keys_.iv(), plain))
    throw std::runtime_error("a wrapped key does not open under the token's intermediate key");
  return plain;
}

SecretBytes WrappedKeyList::secret_of(const std::string& guid,
                                      const SecretBytes& intermediate_key) const {
  const keyproto::Key* key = find(guid);
  if (key == nullptr) throw std::runtime_error("the key is not in the token's wrapped keys");
  const SecretBytes plain = open(*key, intermediate_key);
  WipedWrappedKey wrapped;
  if (!wrapped.key.ParseFromArray(plain.data(), static_cast<int>(plain.size())))
    throw std::runtime_error("a wrapped key does not open under the token's intermediate key");
  const std::string& secret = wrapped.key.secret();
  return SecretBytes(secret.data(), secret.size());
}

WrappedKeyList WrappedKeyList::rewrapped(const SecretBytes& old_key,
                                         const SecretBytes& new_key) const {
  // Every field but the envelope's bytes travels unchanged.
  WrappedKeyList out;
  for (const auto& key : keys_.key()) {
    SecretBytes plain = open(key, old_key);
    if (!cipher(false, new_key, out.keys_.iv(), plain))
      throw std::runtime_error("wrapping a key under the intermediate key failed");
    keyproto::Key* copy = out.keys_.add_key();
    *copy = key;
    copy->mutable_envelope()->set_wrappedkey(
        std::string(reinterpret_cast<const char*>(plain.data()), plain.size()));
  }
  return out;
}

}  // namespace zph::server
