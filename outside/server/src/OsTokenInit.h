// The server's side of the OS-token initialisation: it hands the user's OS key to the machine
// encrypted (RSA, PKCS #1 v1.5) under the public key the machine sent. A request that carries
// the directory password (under the server's own public key) is answered only when the
// password is the one set for the user.
#pragma once

#include <string>

#include "proto/InitializeToken.pb.h"
#include "server/ServerStore.h"

namespace zph::server {

namespace channel = com::varnok::zph::protocolBuffers;

class OsTokenInit {
 public:
  explicit OsTokenInit(ServerStore& store) : store_(store) {}

  // payload: a serialised InitTokenProtobuf carrying an InitOsTokenRequest. The answer is
  // the InitTokenProtobuf to send back (its payLoad an InitOsTokenResponse); a refusal has
  // isAuthSuccess false and a statusMessage.
  channel::InitTokenProtobuf answer(const std::string& payload);
  // An answer that refuses with the given text, for the request in payload.
  static channel::InitTokenProtobuf refusal(const std::string& payload, const std::string& text);

 private:
  ServerStore& store_;
};

// RSA PKCS #1 v1.5 encryption under a DER PKCS #1 RSAPublicKey; false when the key does not
// parse or the data does not fit. bits receives the key's size.
bool rsa_encrypt_pkcs1(const std::string& public_key_der, const SecretBytes& plain,
                       std::string& cipher, int& bits);

// RSA PKCS #1 v1.5 decryption under a DER PKCS #1 RSAPrivateKey; false when the key does not
// parse or the data does not open.
bool rsa_decrypt_pkcs1(const SecretBytes& private_key_der, const std::string& cipher,
                       SecretBytes& plain);

}  // namespace zph::server
