// One decoded X.509 certificate and what the smartcard credential asks of it. The object owns
// the decoded form; key usage is read once and cached until the certificate is replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/SecureBuffer.h"

typedef struct x509_st X509;
typedef struct asn1_string_st ASN1_TIME;

namespace vyr::zph::base {

class Certificate {
 public:
  // Key-usage bits as hasKeyUsage tests them (the first byte of the KeyUsage bit string,
  // the second byte in the high eight bits).
  static constexpr int kDigitalSignature = 0x80;
  static constexpr int kNonRepudiation = 0x40;
  static constexpr int kKeyEncipherment = 0x20;
  static constexpr int kDataEncipherment = 0x10;
  static constexpr int kKeyAgreement = 0x08;
  static constexpr int kKeyCertSign = 0x04;
  static constexpr int kCrlSign = 0x02;
  static constexpr int kEncipherOnly = 0x01;
  static constexpr int kDecipherOnly = 0x8000;
  // getSubjectAltNames: rfc822Name.
  static constexpr int kAltNameEmail = 1;

  Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  virtual ~Certificate();

  // Decodes one certificate from der at offset; on success offset moves past it and the
  // result is 0. Otherwise the object is empty and the result an OpenSSL error code (never 0,
  // also for an offset at or past the end of the data).
  int loadDer(const SecureBuffer& der, size_t& offset);
  // out is replaced by the encoding (0); on failure an OpenSSL error code and out unchanged.
  int saveDer(SecureBuffer& out) const;

  // Seconds since 1970-01-01 UTC. A malformed time raises MalformedData.
  int64_t notBefore() const;
  // notBefore <= now <= notAfter on the platform clock; false when either time is malformed.
  bool isValidNow() const;
  bool getSerialNumber(SecureBuffer& out) const;
  bool getPublicKey(SecureBuffer& out) const;
  // RFC 2253 text in UTF-8, no terminating zero.
  bool getSubjectDN(SecureBuffer& out) const;
  bool hasKeyUsage(int bits);
  // out is cleared, then holds the names of the type (only kAltNameEmail gives any).
  std::vector<std::u16string>& getSubjectAltNames(std::vector<std::u16string>& out, int type) const;
  // target frees what it held and takes this certificate; this object becomes empty.
  void moveTo(Certificate& target);

  // An X.509 time (UTCTime or GeneralizedTime) to seconds since 1970-01-01 UTC; false when
  // the type is another, the text too short, a field not digits or out of range.
  static bool timeToUnix(const ASN1_TIME* time, int64_t& seconds);

 private:
  X509* held() const;  // AuthCertNotFound when empty
  void reset(X509* certificate);

  X509* m_certificate = nullptr;
  bool m_keyUsageKnown = false;
  uint16_t m_keyUsage = 0;
};

}  // namespace vyr::zph::base
