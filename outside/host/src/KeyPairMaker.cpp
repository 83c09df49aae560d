#include "KeyPairMaker.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "HostText.h"

namespace zph::host {

namespace {

constexpr unsigned kRsaBits = 2048;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// One DER encoding through OpenSSL's two-call form; the OpenSSL copy is wiped.
template <typename Encode>
bool encode(EVP_PKEY* key, Encode encode_der, std::string& out) {
  unsigned char* der = nullptr;
  const int length = encode_der(key, &der);
  if (length <= 0 || der == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_clear_free(der, static_cast<size_t>(length));
  return true;
}

}  // namespace

KeyPair::~KeyPair() {
  wipe(public_der);
  wipe(private_der);
}

bool make_rsa_key_pair(KeyPair& pair) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(kRsaBits));
  if (key == nullptr) return false;
  if (encode(
          key.get(), [](EVP_PKEY* k, unsigned char** p) { return i2d_PublicKey(k, p); },
          pair.public_der) &&
      encode(
          key.get(), [](EVP_PKEY* k, unsigned char** p) { return i2d_PrivateKey(k, p); },
          pair.private_der))
    return true;
  wipe(pair.public_der);
  wipe(pair.private_der);
  return false;
}

}  // namespace zph::host
