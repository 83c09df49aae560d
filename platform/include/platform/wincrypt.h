// The CryptoAPI certificate functions the system calls: certificate contexts, the chain engine
// of the current user (or the machine) and OCSP revocation checks. Trust anchors ("Root") and
// intermediate certificates ("CA") come from stores under the root (platform/cert_stores.h).
// Validity and OCSP freshness are judged on the platform clock.
#pragma once

#include "platform/win32.h"

#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u

// A decoded certificate. The encoding is owned by the context; pCertInfo and hCertStore are
// not filled (null).
struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  void* pCertInfo;
  void* hCertStore;
};
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

typedef void* HCERTSTORE;
typedef HANDLE HCERTCHAINENGINE;
#define HCCE_CURRENT_USER (static_cast<HCERTCHAINENGINE>(nullptr))
#define HCCE_LOCAL_MACHINE (reinterpret_cast<HCERTCHAINENGINE>(static_cast<intptr_t>(1)))

struct CERT_TRUST_STATUS {
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
};

// dwErrorStatus bits.
#define CERT_TRUST_NO_ERROR 0x00000000u
#define CERT_TRUST_IS_NOT_TIME_VALID 0x00000001u
#define CERT_TRUST_IS_REVOKED 0x00000004u
#define CERT_TRUST_IS_NOT_SIGNATURE_VALID 0x00000008u
#define CERT_TRUST_IS_NOT_VALID_FOR_USAGE 0x00000010u
#define CERT_TRUST_IS_UNTRUSTED_ROOT 0x00000020u
#define CERT_TRUST_IS_CYCLIC 0x00000080u
#define CERT_TRUST_INVALID_EXTENSION 0x00000100u
#define CERT_TRUST_INVALID_POLICY_CONSTRAINTS 0x00000200u
#define CERT_TRUST_INVALID_BASIC_CONSTRAINTS 0x00000400u
#define CERT_TRUST_INVALID_NAME_CONSTRAINTS 0x00000800u
#define CERT_TRUST_IS_PARTIAL_CHAIN 0x00010000u
#define CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT 0x08000000u
// dwInfoStatus bits.
#define CERT_TRUST_HAS_EXACT_MATCH_ISSUER 0x00000001u
#define CERT_TRUST_HAS_NAME_MATCH_ISSUER 0x00000004u
#define CERT_TRUST_IS_SELF_SIGNED 0x00000008u

struct CERT_CHAIN_ELEMENT {
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
};
typedef CERT_CHAIN_ELEMENT* PCERT_CHAIN_ELEMENT;

// Leaf first; the last element is the trust anchor or the last certificate found.
struct CERT_SIMPLE_CHAIN {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  PCERT_CHAIN_ELEMENT* rgpElement;
};
typedef CERT_SIMPLE_CHAIN* PCERT_SIMPLE_CHAIN;

struct CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain;
  PCERT_SIMPLE_CHAIN* rgpChain;
};
typedef const CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;

struct CERT_ENHKEY_USAGE {
  DWORD cUsageIdentifier;
  LPSTR* rgpszUsageIdentifier;
};
#define USAGE_MATCH_TYPE_AND 0x00000000u
#define USAGE_MATCH_TYPE_OR 0x00000001u
struct CERT_USAGE_MATCH {
  DWORD dwType;
  CERT_ENHKEY_USAGE Usage;
};
struct CERT_CHAIN_PARA {
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
};
typedef CERT_CHAIN_PARA* PCERT_CHAIN_PARA;

#define CERT_CONTEXT_REVOCATION_TYPE 1u
#define CERT_VERIFY_REV_SERVER_OCSP_FLAG 0x00000008u

struct CERT_REVOCATION_PARA;  // only null is taken
typedef CERT_REVOCATION_PARA* PCERT_REVOCATION_PARA;

struct CERT_REVOCATION_STATUS {
  DWORD cbSize;
  DWORD dwIndex;
  DWORD dwError;
  DWORD dwReason;
  BOOL fHasFreshnessTime;
  DWORD dwFreshnessTime;
};
typedef CERT_REVOCATION_STATUS* PCERT_REVOCATION_STATUS;

#define CRYPT_E_REVOKED static_cast<HRESULT>(0x80092010u)
#define CRYPT_E_NO_REVOCATION_DLL static_cast<HRESULT>(0x80092011u)
#define CRYPT_E_NO_REVOCATION_CHECK static_cast<HRESULT>(0x80092012u)
#define CRYPT_E_REVOCATION_OFFLINE static_cast<HRESULT>(0x80092013u)
#define CRYPT_E_NOT_IN_REVOCATION_DATABASE static_cast<HRESULT>(0x80092014u)
#define CRYPT_E_ASN1_BADTAG static_cast<HRESULT>(0x8009310Bu)

extern "C" {
// A context for one DER certificate (the encoding type must include X509_ASN_ENCODING);
// null with the last error CRYPT_E_ASN1_BADTAG when the bytes are not exactly one certificate.
ZPH_PLATFORM_API PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType,
                                                             const BYTE* pbCertEncoded,
                                                             DWORD cbCertEncoded);
ZPH_PLATFORM_API BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

// One simple chain from the certificate to a trust anchor of the engine's Root stores (the
// current user's and the machine's for HCCE_CURRENT_USER, the machine's for
// HCCE_LOCAL_MACHINE), through the CA stores. pTime null: now on the platform clock. Problems
// found are error bits of the chain and its elements, not a failure of the call: an expired
// certificate (NOT_TIME_VALID), an issuer in no store (PARTIAL_CHAIN), a self-signed
// certificate that is no anchor (UNTRUSTED_ROOT), a bad signature (NOT_SIGNATURE_VALID).
// Not supported (FALSE, ERROR_NOT_SUPPORTED): other engines, an additional store, requested
// usages, flags.
ZPH_PLATFORM_API BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine,
                                              PCCERT_CONTEXT pCertContext, FILETIME* pTime,
                                              HCERTSTORE hAdditionalStore,
                                              PCERT_CHAIN_PARA pChainPara, DWORD dwFlags,
                                              LPVOID pvReserved,
                                              PCCERT_CHAIN_CONTEXT* ppChainContext);
ZPH_PLATFORM_API void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);

// With CERT_VERIFY_REV_SERVER_OCSP_FLAG: asks the OCSP responder that each certificate names
// (authority information access, http) about it, with the issuer taken from the Root and CA
// stores, and a time-out of the setting "ocsp_timeout_seconds" (15 by default) for the whole
// exchange. The response counts only when it is signed by the issuer or by a responder the
// issuer delegated (extended key usage OCSP signing), answers for the certificate's id, echoes
// the request's nonce when it carries one, and is current: thisUpdate no later than five
// minutes from now, nextUpdate (or, without one, thisUpdate plus five minutes) not more than
// five minutes past. FALSE with pRevStatus->dwError and the last error set:
// CRYPT_E_REVOKED (dwReason the CRL reason), CRYPT_E_NO_REVOCATION_CHECK (no issuer, no
// responder named, a response that does not verify or match, status unknown) or
// CRYPT_E_REVOCATION_OFFLINE (no answer in time, an error status, a stale response).
// Without the flag: CRYPT_E_NO_REVOCATION_CHECK (no CRL checking here).
ZPH_PLATFORM_API BOOL CertVerifyRevocation(DWORD dwEncodingType, DWORD dwRevType, DWORD cContext,
                                           void* rgpvContext[], DWORD dwFlags,
                                           PCERT_REVOCATION_PARA pRevPara,
                                           PCERT_REVOCATION_STATUS pRevStatus);
}
