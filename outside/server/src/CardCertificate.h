// A card's X.509 certificate as the server keeps and checks it: its DER bytes, the issuer and
// serial number under which the store files it, the e-mail addresses of its subject
// alternative names, and its RSA public key, to which the card envelope is sealed.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct x509_st;

namespace zph::server {

class CardCertificate {
 public:
  // DER bytes, or PEM text when pem_allowed ("-----BEGIN CERTIFICATE-----"); throws
  // std::invalid_argument when the bytes are neither, or carry trailing bytes.
  explicit CardCertificate(const std::string& bytes, bool pem_allowed = false);
  ~CardCertificate();
  CardCertificate(const CardCertificate&) = delete;
  CardCertificate& operator=(const CardCertificate&) = delete;

  const std::string& der() const { return der_; }
  // UTF-16LE bytes: the issuer in RFC 2253 form, the serial number in upper-case hex.
  const std::string& issuer() const { return issuer_; }
  const std::string& serial_number() const { return serial_; }
  // The rfc822Name entries of the subject alternative names, as the certificate spells them.
  const std::vector<std::string>& mail_addresses() const { return mails_; }
  // True when some address of this certificate equals one of other's exactly.
  bool shares_mail_address(const CardCertificate& other) const;
  // Null when the key is not an RSA key.
  x509_st* x509() const { return cert_.get(); }
  bool has_rsa_key() const;

 private:
  struct X509Free {
    void operator()(x509_st* x) const;
  };
  std::unique_ptr<x509_st, X509Free> cert_;
  std::string der_;
  std::string issuer_;
  std::string serial_;
  std::vector<std::string> mails_;
};

}  // namespace zph::server
