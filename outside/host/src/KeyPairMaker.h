// RSA key pairs for the core service's "generate_asym_keypair": 2048 bits, DER, PKCS #1
// (RSAPublicKey, RSAPrivateKey), as the crypto module and the management server take them.
#pragma once

#include <string>

namespace zph::host {

struct KeyPair {
  std::string public_der;
  std::string private_der;
  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair();  // wipes both
};

// False when OpenSSL fails; the pair is then empty.
bool make_rsa_key_pair(KeyPair& pair);

}  // namespace zph::host
