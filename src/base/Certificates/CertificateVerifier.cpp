#include "base/Certificates/CertificateVerifier.h"

#include <memory>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "framework/QL_trace.h"
#include "platform/wincrypt.h"

namespace vyr::zph::base {

namespace {

struct ContextFree {
  void operator()(const CERT_CONTEXT* context) const { CertFreeCertificateContext(context); }
};
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using CertContext = std::unique_ptr<const CERT_CONTEXT, ContextFree>;
using ChainContext = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// The certificate's encoding in a context; null when none can be made.
CertContext contextOf(const Certificate& certificate) {
  SecureBuffer der;
  if (certificate.saveDer(der) != 0 || der.isEmpty()) return nullptr;
  return CertContext(
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
}

}  // namespace

CertificateVerifier::~CertificateVerifier() = default;

bool CertificateVerifier::verifyChain(const Certificate& certificate) {
  QL_trace(u"vyr::zph::base::CertificateVerifier::verifyChain", 0);
  CertContext context = contextOf(certificate);
  if (!context) throw AuthWinCertEngineError("Failed to get certificate chain", ZPH_FILE, __LINE__);
  CERT_CHAIN_PARA parameters = {};
  parameters.cbSize = sizeof(parameters);
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(HCCE_CURRENT_USER, context.get(), nullptr, nullptr, &parameters, 0,
                               nullptr, &chain))
    throw AuthWinCertEngineError("Failed to get certificate chain", ZPH_FILE, __LINE__);
  ChainContext owned(chain);
  return owned->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
}

bool CertificateVerifier::sameSerialNumber(const Certificate& a, const Certificate& b) {
  QL_trace(u"vyr::zph::base::CertificateVerifier::sameSerialNumber", 0);
  try {
    SecureBuffer first;
    SecureBuffer second;
    const bool hasFirst = a.getSerialNumber(first);
    const bool hasSecond = b.getSerialNumber(second);
    if (!hasFirst || !hasSecond) return hasFirst == hasSecond;
    return first == second;
  } catch (const AuthCertNotFound& e) {
    throw static_cast<int>(e.getErrorCode());
  }
}

bool CertificateVerifier::shareEmailAddress(const Certificate& a, const Certificate& b) {
  QL_trace(u"vyr::zph::base::CertificateVerifier::shareEmailAddress", 0);
  try {
    std::vector<std::u16string> first;
    std::vector<std::u16string> second;
    a.getSubjectAltNames(first, Certificate::kAltNameEmail);
    b.getSubjectAltNames(second, Certificate::kAltNameEmail);
    for (const std::u16string& address : first)
      for (const std::u16string& other : second)
        if (address == other) return true;
    return false;
  } catch (const AuthCertNotFound& e) {
    throw static_cast<int>(e.getErrorCode());
  }
}

bool CertificateVerifier::isCertificateRevoked(const Certificate& certificate) {
  QL_trace(u"vyr::zph::base::CertificateVerifier::isCertificateRevoked", 0);
  return !checkRevocationWithOCSP(certificate);
}

bool CertificateVerifier::checkRevocationWithOCSP(const Certificate& certificate) {
  const WCHAR* name = u"vyr::zph::base::CertificateVerifier::checkRevocationWithOCSP";
  QL_trace(name, 0);
  SecureBuffer der;
  certificate.saveDer(der);
  QL_trace_message(name, u"Calling CertCreateCertificateContext\n");
  CertContext context;
  if (!der.isEmpty())
    context.reset(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                               static_cast<DWORD>(der.size())));
  if (!context) {
    QL_trace_message(name, u"Parameter passed is not a valid certificate\n");
    throw InvalidParameter("Parameter passed is not a valid certificate", ZPH_FILE, __LINE__);
  }
  QL_trace_message(name, u"Got context\n");
  QL_trace_message(name, u"Calling CertVerifyRevocation\n");
  CERT_REVOCATION_STATUS status = {};
  status.cbSize = sizeof(status);
  void* contexts[1] = {const_cast<CERT_CONTEXT*>(context.get())};
  bool notRevoked = true;
  if (!CertVerifyRevocation(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE,
                            1, contexts, CERT_VERIFY_REV_SERVER_OCSP_FLAG, nullptr, &status)) {
    QL_trace_message(name, u"CertVerifyRevocation returned false\n");
    if (status.dwError != static_cast<DWORD>(CRYPT_E_REVOKED)) {
      context.reset();
      QL_trace_message(name, u"Unable to carry out the OCSP check\n");
      throw AuthWinOCSPCheckUnavailable("Unable to carry out the check", ZPH_FILE, __LINE__);
    }
    notRevoked = false;
  }
  QL_trace_message(name, u"CertFreeCertificateContext\n");
  context.reset();
  return notRevoked;
}

}  // namespace vyr::zph::base
