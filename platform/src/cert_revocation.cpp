// CertVerifyRevocation: OCSP through OpenSSL's client, judged on the platform clock.
#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "cert_internal.h"
#include "platform/settings.h"
#include "platform/wincrypt.h"

namespace zph::platform::certs {

namespace {

constexpr int kDefaultTimeoutSeconds = 15;
constexpr int64_t kAllowedSkewSeconds = 300;
constexpr size_t kMaxResponseBytes = 100 * 1024;

struct Free {
  void operator()(OCSP_REQUEST* p) const { OCSP_REQUEST_free(p); }
  void operator()(OCSP_RESPONSE* p) const { OCSP_RESPONSE_free(p); }
  void operator()(OCSP_BASICRESP* p) const { OCSP_BASICRESP_free(p); }
  void operator()(OCSP_CERTID* p) const { OCSP_CERTID_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(STACK_OF(OPENSSL_STRING) * p) const { X509_email_free(p); }
  void operator()(char* p) const { OPENSSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

struct Outcome {
  HRESULT error = S_OK;
  DWORD reason = 0;
  int64_t freshness = -1;
};

int timeout_seconds() {
  const std::string text = setting_or("ocsp_timeout_seconds", "");
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 1 || value > 600) return kDefaultTimeoutSeconds;
  return static_cast<int>(value);
}

// The issuer among the stores' certificates: names and key identifiers match and its key
// verifies the certificate's signature.
X509* find_issuer(X509* certificate, STACK_OF(X509) * candidates) {
  for (int i = 0; i < sk_X509_num(candidates); ++i) {
    X509* candidate = sk_X509_value(candidates, i);
    if (X509_check_issued(candidate, certificate) != X509_V_OK) continue;
    EVP_PKEY* key = X509_get0_pubkey(candidate);
    if (key != nullptr && X509_verify(certificate, key) == 1) return candidate;
  }
  return nullptr;
}

bool to_unix(const ASN1_GENERALIZEDTIME* time, int64_t& seconds) {
  struct tm parts = {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return false;
  seconds = static_cast<int64_t>(timegm(&parts));
  return true;
}

// The single response's thisUpdate and nextUpdate against now.
HRESULT freshness(const ASN1_GENERALIZEDTIME* thisUpdate, const ASN1_GENERALIZEDTIME* nextUpdate,
                  int64_t now, int64_t& age) {
  int64_t produced = 0;
  if (!to_unix(thisUpdate, produced)) return CRYPT_E_NO_REVOCATION_CHECK;
  if (produced > now + kAllowedSkewSeconds) return CRYPT_E_REVOCATION_OFFLINE;
  int64_t until = produced + kAllowedSkewSeconds;
  if (nextUpdate != nullptr && !to_unix(nextUpdate, until)) return CRYPT_E_NO_REVOCATION_CHECK;
  if (nextUpdate != nullptr && until < produced) return CRYPT_E_NO_REVOCATION_CHECK;
  if (now > until + kAllowedSkewSeconds) return CRYPT_E_REVOCATION_OFFLINE;
  age = now > produced ? now - produced : 0;
  return S_OK;
}

Owned<OCSP_RESPONSE> exchange(const std::string& url, OCSP_REQUEST* request) {
  char* host = nullptr;
  char* port = nullptr;
  char* path = nullptr;
  int ssl = 0;
  if (OSSL_HTTP_parse_url(url.c_str(), &ssl, nullptr, &host, &port, nullptr, &path, nullptr,
                          nullptr) != 1)
    return nullptr;
  Owned<char> hostOwned(host), portOwned(port), pathOwned(path);
  if (ssl != 0) return nullptr;  // no TLS client here; OCSP is served over http
  Owned<BIO> body(ASN1_item_i2d_mem_bio(ASN1_ITEM_rptr(OCSP_REQUEST),
                                        reinterpret_cast<const ASN1_VALUE*>(request)));
  if (!body) return nullptr;
  // "" (not null): never a proxy from the environment.
  Owned<BIO> reply(OSSL_HTTP_transfer(nullptr, host, port, path, 0, "", nullptr, nullptr, nullptr,
                                      nullptr, nullptr, 0, nullptr, "application/ocsp-request",
                                      body.get(), "application/ocsp-response", 1, kMaxResponseBytes,
                                      timeout_seconds(), 0));
  if (!reply) return nullptr;
  return Owned<OCSP_RESPONSE>(d2i_OCSP_RESPONSE_bio(reply.get(), nullptr));
}

Outcome check_one(X509* certificate) {
  Outcome outcome;
  X509Stack anchors = load_store("Root", true);
  X509Stack intermediates = load_store("CA", true);
  X509* issuer = find_issuer(certificate, intermediates.get());
  if (issuer == nullptr) issuer = find_issuer(certificate, anchors.get());
  Owned<STACK_OF(OPENSSL_STRING)> urls(X509_get1_ocsp(certificate));
  if (issuer == nullptr || !urls || sk_OPENSSL_STRING_num(urls.get()) == 0) {
    outcome.error = CRYPT_E_NO_REVOCATION_CHECK;
    return outcome;
  }

  Owned<OCSP_CERTID> id(OCSP_cert_to_id(EVP_sha1(), certificate, issuer));
  Owned<OCSP_REQUEST> request(OCSP_REQUEST_new());
  OCSP_CERTID* requestId = id ? OCSP_CERTID_dup(id.get()) : nullptr;
  if (!request || requestId == nullptr ||
      OCSP_request_add0_id(request.get(), requestId) == nullptr) {
    OCSP_CERTID_free(requestId);
    outcome.error = CRYPT_E_NO_REVOCATION_CHECK;
    return outcome;
  }
  OCSP_request_add1_nonce(request.get(), nullptr, -1);

  const int64_t now = now_seconds();
  Owned<OCSP_RESPONSE> response = exchange(sk_OPENSSL_STRING_value(urls.get(), 0), request.get());
  if (!response || OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    outcome.error = CRYPT_E_REVOCATION_OFFLINE;
    return outcome;
  }
  Owned<OCSP_BASICRESP> basic(OCSP_response_get1_basic(response.get()));
  // The signer's chain is judged at the clock's now, with the issuer's chain as helpers.
  X509StorePtr store = trust_store(true, now);
  X509Stack helpers(sk_X509_new_null());
  if (helpers && X509_add_cert(helpers.get(), issuer, X509_ADD_FLAG_UP_REF) == 1)
    for (int i = 0; i < sk_X509_num(intermediates.get()); ++i)
      X509_add_cert(helpers.get(), sk_X509_value(intermediates.get(), i), X509_ADD_FLAG_UP_REF);
  if (!basic || !store || !helpers ||
      OCSP_basic_verify(basic.get(), helpers.get(), store.get(), 0) != 1 ||
      OCSP_check_nonce(request.get(), basic.get()) == 0) {
    outcome.error = CRYPT_E_NO_REVOCATION_CHECK;
    return outcome;
  }
  int status = -1;
  int reason = -1;
  ASN1_GENERALIZEDTIME* revoked = nullptr;
  ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
  ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
  if (OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked, &thisUpdate,
                            &nextUpdate) != 1) {
    outcome.error = CRYPT_E_NO_REVOCATION_CHECK;
    return outcome;
  }
  int64_t age = 0;
  outcome.error = freshness(thisUpdate, nextUpdate, now, age);
  if (outcome.error != S_OK) return outcome;
  if (status == V_OCSP_CERTSTATUS_REVOKED) {
    outcome.error = CRYPT_E_REVOKED;
    outcome.reason = reason > 0 ? static_cast<DWORD>(reason) : 0;
  } else if (status != V_OCSP_CERTSTATUS_GOOD) {
    outcome.error = CRYPT_E_NO_REVOCATION_CHECK;
  } else {
    outcome.freshness = age;
  }
  return outcome;
}

}  // namespace

}  // namespace zph::platform::certs

using namespace zph::platform::certs;

extern "C" BOOL CertVerifyRevocation(DWORD dwEncodingType, DWORD dwRevType, DWORD cContext,
                                     void* rgpvContext[], DWORD dwFlags,
                                     PCERT_REVOCATION_PARA pRevPara,
                                     PCERT_REVOCATION_STATUS pRevStatus) {
  if (pRevStatus == nullptr || pRevStatus->cbSize < sizeof(CERT_REVOCATION_STATUS) ||
      (dwEncodingType & X509_ASN_ENCODING) == 0 || dwRevType != CERT_CONTEXT_REVOCATION_TYPE ||
      cContext == 0 || rgpvContext == nullptr || pRevPara != nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    if (pRevStatus != nullptr && pRevStatus->cbSize >= sizeof(CERT_REVOCATION_STATUS))
      pRevStatus->dwError = static_cast<DWORD>(E_INVALIDARG);
    return FALSE;
  }
  pRevStatus->dwIndex = 0;
  pRevStatus->dwError = 0;
  pRevStatus->dwReason = 0;
  pRevStatus->fHasFreshnessTime = FALSE;
  pRevStatus->dwFreshnessTime = 0;
  for (DWORD i = 0; i < cContext; ++i) {
    Outcome outcome;
    X509* certificate = decoded(static_cast<PCCERT_CONTEXT>(rgpvContext[i]));
    if (certificate == nullptr)
      outcome.error = E_INVALIDARG;
    else if ((dwFlags & CERT_VERIFY_REV_SERVER_OCSP_FLAG) == 0)
      outcome.error = CRYPT_E_NO_REVOCATION_CHECK;
    else
      outcome = check_one(certificate);
    ERR_clear_error();
    if (outcome.error != S_OK) {
      pRevStatus->dwIndex = i;
      pRevStatus->dwError = static_cast<DWORD>(outcome.error);
      pRevStatus->dwReason = outcome.reason;
      SetLastError(static_cast<DWORD>(outcome.error));
      return FALSE;
    }
    if (cContext == 1 && outcome.freshness >= 0) {
      pRevStatus->fHasFreshnessTime = TRUE;
      pRevStatus->dwFreshnessTime = static_cast<DWORD>(outcome.freshness);
    }
  }
  return TRUE;
}
