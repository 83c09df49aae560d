// Keys and certificates made at test time with OpenSSL, for the certificate, verifier and
// smartcard tests. Nothing is read from files.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zph::test {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Pkey = std::shared_ptr<EVP_PKEY>;
using X509Ptr = std::shared_ptr<X509>;

Pkey rsaKey(int bits);
// A P-256 key: quick to make, for certificates whose key type does not matter.
Pkey ecKey();
// DER RSAPublicKey of an RSA key (the subject public key bytes of its certificate).
std::vector<uint8_t> rsaPublicKeyDer(const Pkey& key);
// RSA PKCS #1 v1.5 decryption of one block.
std::vector<uint8_t> rsaDecrypt(const Pkey& key, const uint8_t* block, size_t length);

struct CertProfile {
  std::string commonName = "Test Subject";
  std::string organisation;
  int64_t serial = 1;
  // Validity as seconds from now, unless the texts are set (ASN1 time texts: 13 characters
  // give a UTCTime, 15 a GeneralizedTime).
  int64_t notBeforeOffset = -3600;
  int64_t notAfterOffset = 365 * 86400;
  std::string notBeforeText;
  std::string notAfterText;
  // -1: no key-usage extension; otherwise the KeyUsage bits as Certificate tests them.
  int keyUsage = -1;
  bool ca = false;
  bool ocspSigning = false;  // extended key usage id-kp-OCSPSigning
  std::vector<std::string> emails;
  std::string userPrincipalName;  // an otherName before the e-mail addresses when set
  std::string ocspUrl;            // authority information access
  Pkey key;                       // made (P-256) when null
};

struct TestCert {
  X509Ptr cert;
  Pkey key;
  std::vector<uint8_t> der() const;
  std::string pem() const;
  std::string keyPem() const;
};

// Signed by issuer, or self-signed when issuer is null.
TestCert makeCertificate(const CertProfile& profile, const TestCert* issuer = nullptr);
// Overwrites a validity time with raw text of the given ASN.1 type, then signs again.
void setRawTime(TestCert& cert, bool notBefore, int type, const std::string& text,
                const TestCert* issuer);

void writeFile(const std::string& path, const std::string& text);

}  // namespace zph::test
