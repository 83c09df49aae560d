// Compares certificates (serial number, shared e-mail address) and asks the certificate
// services whether one chains to a trusted root and whether it has been revoked (OCSP).
#pragma once

#include "base/Certificates/Certificate.h"

namespace vyr::zph::base {

class CertificateVerifier {
 public:
  CertificateVerifier() = default;
  CertificateVerifier(const CertificateVerifier&) = delete;
  CertificateVerifier& operator=(const CertificateVerifier&) = delete;
  virtual ~CertificateVerifier();

  // True when the current user's chain engine finds no trust error now.
  virtual bool verifyChain(const Certificate& certificate);
  // Either certificate empty: the integer 9414 is thrown (not an exception object).
  virtual bool sameSerialNumber(const Certificate& a, const Certificate& b);
  // Exact comparison of the rfc822 names; either certificate empty: the integer 9414.
  virtual bool shareEmailAddress(const Certificate& a, const Certificate& b);
  virtual bool isCertificateRevoked(const Certificate& certificate);
  // True: not revoked. AuthWinOCSPCheckUnavailable when the check cannot be carried out.
  virtual bool checkRevocationWithOCSP(const Certificate& certificate);
};

}  // namespace vyr::zph::base
