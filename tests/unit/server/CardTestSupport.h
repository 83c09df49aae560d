// Cards for the server's tests: RSA (or EC) keys with certificates as a card carries them, and
// the card's side of the envelope: its chunks opened with the card's private key.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "proto/UserProtocolBuffer.pb.h"

namespace zph::servertest {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct TestCard {
  Pkey key;
  std::string der;
  std::string pem;
};

struct CardSpec {
  int bits = 1024;  // 0: an EC key
  long serial = 0x1001;
  std::vector<std::string> mails;  // rfc822Name subject alternative names
  int key_index = 0;               // cards with another index hold another key
};

// A certificate issued by "CN=Card Issuer" for the card's key; keys are made once per size and
// index and shared by the certificates that name them.
TestCard make_card(const CardSpec& spec);

// The payload the card's key opens from a serialised SmartcardPKIData: the chunks deciphered
// with PKCS #1 v1.5 padding and joined; empty when a chunk does not open.
std::string open_with_card(const TestCard& card, const std::string& auth_data);

}  // namespace zph::servertest
