#include "unit/certificates/TestCertificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace zph::test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "sign"); }

}  // namespace

Pkey rsaKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  check(key != nullptr, "rsa key");
  return Pkey(key, PkeyFree());
}

Pkey ecKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "ec key");
  return Pkey(key, PkeyFree());
}

std::vector<uint8_t> rsaPublicKeyDer(const Pkey& key) {
  unsigned char* der = nullptr;
  int n = i2d_PublicKey(key.get(), &der);
  check(n > 0, "public key");
  std::vector<uint8_t> bytes(der, der + n);
  OPENSSL_free(der);
  return bytes;
}

std::vector<uint8_t> rsaDecrypt(const Pkey& key, const uint8_t* block, size_t length) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  check(ctx != nullptr && EVP_PKEY_decrypt_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0,
        "decrypt init");
  size_t outLength = 0;
  check(EVP_PKEY_decrypt(ctx, nullptr, &outLength, block, length) > 0, "decrypt size");
  std::vector<uint8_t> out(outLength);
  const bool ok = EVP_PKEY_decrypt(ctx, out.data(), &outLength, block, length) > 0;
  EVP_PKEY_CTX_free(ctx);
  check(ok, "decrypt");
  out.resize(outLength);
  return out;
}

std::vector<uint8_t> TestCert::der() const {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  check(n > 0, "der");
  std::vector<uint8_t> bytes(der, der + n);
  OPENSSL_free(der);
  return bytes;
}

std::string TestCert::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  return bioText(bio);
}

std::string TestCert::keyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio);
}

TestCert makeCertificate(const CertProfile& profile, const TestCert* issuer) {
  TestCert out;
  out.key = profile.key ? profile.key : ecKey();
  X509* cert = X509_new();
  out.cert = X509Ptr(cert, X509Free());
  X509_set_version(cert, 2);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), profile.serial);
  X509_NAME* name = X509_get_subject_name(cert);
  if (!profile.organisation.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(profile.organisation.c_str()),
                               -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1,
                             -1, 0);
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  if (profile.notBeforeText.empty())
    X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(profile.notBeforeOffset));
  else
    check(ASN1_TIME_set_string(X509_getm_notBefore(cert), profile.notBeforeText.c_str()) == 1,
          "not before");
  if (profile.notAfterText.empty())
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(profile.notAfterOffset));
  else
    check(ASN1_TIME_set_string(X509_getm_notAfter(cert), profile.notAfterText.c_str()) == 1,
          "not after");
  X509_set_pubkey(cert, out.key.get());

  addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid");
  if (profile.ca) addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
  if (profile.keyUsage >= 0) {
    static const struct {
      int bit;
      const char* name;
    } kNames[] = {{0x80, "digitalSignature"}, {0x40, "nonRepudiation"}, {0x20, "keyEncipherment"},
                  {0x10, "dataEncipherment"}, {0x08, "keyAgreement"},   {0x04, "keyCertSign"},
                  {0x02, "cRLSign"},          {0x01, "encipherOnly"},   {0x8000, "decipherOnly"}};
    std::string value;
    for (const auto& n : kNames)
      if (profile.keyUsage & n.bit) value += (value.empty() ? "" : ",") + std::string(n.name);
    addExtension(cert, issuerCert, NID_key_usage, value);
  }
  if (profile.ocspSigning) addExtension(cert, issuerCert, NID_ext_key_usage, "OCSPSigning");
  std::string altNames;
  if (!profile.userPrincipalName.empty())
    altNames = "otherName:msUPN;UTF8:" + profile.userPrincipalName;
  for (const std::string& email : profile.emails)
    altNames += (altNames.empty() ? "" : ",") + std::string("email:") + email;
  if (!altNames.empty()) addExtension(cert, issuerCert, NID_subject_alt_name, altNames);
  if (!profile.ocspUrl.empty())
    addExtension(cert, issuerCert, NID_info_access, "OCSP;URI:" + profile.ocspUrl);

  sign(cert, issuer != nullptr ? issuer->key.get() : out.key.get());
  return out;
}

void setRawTime(TestCert& cert, bool notBefore, int type, const std::string& text,
                const TestCert* issuer) {
  ASN1_TIME* time =
      notBefore ? X509_getm_notBefore(cert.cert.get()) : X509_getm_notAfter(cert.cert.get());
  check(ASN1_STRING_set(time, text.data(), static_cast<int>(text.size())) == 1, "raw time");
  time->type = type;
  sign(cert.cert.get(), issuer != nullptr ? issuer->key.get() : cert.key.get());
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  check(static_cast<bool>(out), "write file");
}

}  // namespace zph::test
