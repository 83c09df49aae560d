/*
 * Parses one X.509 certificate from DER or PEM and derives the values by which other code files
 * and compares it. The constructor does all the parsing and throws when the certificate, its
 * issuer or its serial number cannot be read, so an existing object is complete. The remaining
 * methods only read that state.
 */
#include "CardCertificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <stdexcept>

#include "TextBytes.h"

namespace zph::server {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct OsslStrFree {
  void operator()(char* s) const { OPENSSL_free(s); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

constexpr char kPemBegin[] = "-----BEGIN CERTIFICATE-----";

std::string issuer_text(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // Clearing ASN1_STRFLGS_ESC_MSB leaves non-ASCII characters as plain UTF-8 instead of backslash
  // escapes, so the conversion below sees the real letters.
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_issuer_name(cert), 0,
                                 XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
    throw std::invalid_argument("the certificate's issuer cannot be read");
  // The text belongs to the BIO and has no terminating NUL, so it is copied by its length while
  // the BIO lives.
  char* text = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &text);
  const auto bytes = utf8_to_utf16le(std::string(text, static_cast<size_t>(n)));
  if (!bytes) throw std::invalid_argument("the certificate's issuer is not UTF-8");
  return *bytes;
}

// BN_bn2hex writes whole bytes in upper case, so the serial number 2748 becomes "0ABC", with its
// leading zero. The result is plain ASCII and thus valid UTF-8.
std::string serial_text(X509* cert) {
  std::unique_ptr<BIGNUM, BnFree> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) throw std::invalid_argument("the certificate's serial number cannot be read");
  std::unique_ptr<char, OsslStrFree> hex(BN_bn2hex(bn.get()));
  if (!hex) throw std::invalid_argument("the certificate's serial number cannot be read");
  return *utf8_to_utf16le(hex.get());
}

// Gives an empty list when the extension is absent or cannot be decoded; neither makes the
// constructor fail.
std::vector<std::string> san_mail_addresses(X509* cert) {
  std::vector<std::string> out;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_EMAIL) continue;
    const ASN1_IA5STRING* mail = name->d.rfc822Name;
    // The ASN.1 length decides where the address ends, so a NUL byte inside it is kept and takes
    // part in comparisons.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(mail)),
                     static_cast<size_t>(ASN1_STRING_length(mail)));
  }
  return out;
}

}  // namespace

void CardCertificate::X509Free::operator()(x509_st* x) const { X509_free(x); }

CardCertificate::CardCertificate(const std::string& bytes, bool pem_allowed) {
  // The marker may stand anywhere, so text ahead of the certificate is accepted. Without
  // pem_allowed, PEM text goes to the DER branch and is refused there.
  if (pem_allowed && bytes.find(kPemBegin) != std::string::npos) {
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (bio) cert_.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert_) throw std::invalid_argument("the PEM text holds no readable certificate");
    // With a null pointer i2d_X509 allocates the buffer itself, which must be released with
    // OPENSSL_free. Storing DER here too lets callers compare der() whichever form came in.
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert_.get(), &der);
    if (n <= 0) throw std::invalid_argument("the certificate cannot be encoded");
    der_.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    cert_.reset(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    // d2i_X509 moves p past what it parsed; unless p lands exactly on the end, bytes trail the
    // certificate and it is refused.
    if (!cert_ || p != reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size())
      throw std::invalid_argument("the bytes are not one DER certificate");
    der_ = bytes;
  }
  issuer_ = issuer_text(cert_.get());
  serial_ = serial_text(cert_.get());
  mails_ = san_mail_addresses(cert_.get());
}

CardCertificate::~CardCertificate() = default;

// Compares byte for byte, so a difference in case is a mismatch; a certificate without addresses
// matches nothing.
bool CardCertificate::shares_mail_address(const CardCertificate& other) const {
  for (const auto& mail : mails_)
    if (std::find(other.mails_.begin(), other.mails_.end(), mail) != other.mails_.end())
      return true;
  return false;
}

// The key is borrowed from the certificate and not freed. It is null when the public key cannot be
// decoded, which counts as no RSA key.
bool CardCertificate::has_rsa_key() const {
  const EVP_PKEY* key = X509_get0_pubkey(cert_.get());
  return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

}  // namespace zph::server
