// The keys a credential unlocks, as the client's key manager opens them: a Keys message whose
// IV serves every envelope, each envelope an AES-encrypted serialised WrappedKey under the
// credential's intermediate key, with the crypto module's own cipher.
#pragma once

#include <cstdint>
#include <string>

#include "proto/KeyProtocolBuffer.pb.h"
#include "server/SecretBytes.h"

namespace zph::server {

namespace keyproto = com::varnok::zph::protocolBuffers;

// What a key carries besides its secret.
struct KeyEntry {
  std::string guid;  // braced upper-case text
  int32_t key_id = 0;
  int32_t assignment_id = 0;
  std::string name;  // UTF-8
  bool user_key = false;
};

class WrappedKeyList {
 public:
  // The algorithm and strength every key is written with (a 256-bit key, algorithm 0x1F).
  static constexpr const char* kAlgorithm = "QL1F";
  static constexpr int32_t kStrength = 256;
  static constexpr size_t kSecretLength = 32;

  // No keys, a fresh random IV.
  WrappedKeyList();
  // Throws std::runtime_error for bytes that are not a complete Keys message.
  static WrappedKeyList parse(const std::string& bytes);

  const keyproto::Key* find(const std::string& guid) const;
  // Encrypts the secret under the intermediate key; throws std::runtime_error on failure.
  void add(const KeyEntry& entry, const SecretBytes& secret, const SecretBytes& intermediate_key);
  // False when no key has that GUID.
  bool remove(const std::string& guid);
  // The secret of a listed key; throws std::runtime_error when it is not listed or does not
  // open under the intermediate key.
  SecretBytes secret_of(const std::string& guid, const SecretBytes& intermediate_key) const;
  // The same keys under another intermediate key and a new IV; throws std::runtime_error
  // when a key does not open under the old one.
  WrappedKeyList rewrapped(const SecretBytes& old_key, const SecretBytes& new_key) const;

  const keyproto::Keys& message() const { return keys_; }
  std::string serialize() const { return keys_.SerializeAsString(); }

 private:
  // The decrypted serialised WrappedKey of an AES envelope.
  SecretBytes open(const keyproto::Key& key, const SecretBytes& intermediate_key) const;

  keyproto::Keys keys_;
};

// n random bytes; throws std::runtime_error when the random source fails.
SecretBytes random_secret(size_t n);

}  // namespace zph::server
