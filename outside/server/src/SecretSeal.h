// Seals secrets kept in the server's store (the users' OS-token keys) with AES-256-GCM under
// a master key held in its own 0600 file, so the database file alone never reveals them.
#pragma once

#include <string>

#include "server/SecretBytes.h"

namespace zph::server {

class SecretSeal {
 public:
  // Reads the master key, creating it (32 random bytes, 0600) when the file does not exist.
  explicit SecretSeal(const std::string& key_path);

  // nonce (12) | ciphertext | tag (16); the associated data binds the sealed value to its use.
  std::string seal(const SecretBytes& plain, const std::string& associated) const;
  // Throws std::runtime_error when the blob was not sealed by this key for this use.
  SecretBytes open(const std::string& sealed, const std::string& associated) const;

 private:
  SecretBytes key_;
};

}  // namespace zph::server
