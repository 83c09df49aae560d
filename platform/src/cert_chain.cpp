// Certificate contexts and the chain engine, on OpenSSL's verifier.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "cert_internal.h"
#include "platform/wincrypt.h"

namespace zph::platform::certs {

namespace {

struct ContextBlock {
  CERT_CONTEXT context{};
  std::vector<BYTE> encoding;
  X509* certificate = nullptr;
  ~ContextBlock() { X509_free(certificate); }
};

struct ChainBlock {
  CERT_CHAIN_CONTEXT chain{};
  CERT_SIMPLE_CHAIN simple{};
  PCERT_SIMPLE_CHAIN simpleList[1] = {};
  std::vector<CERT_CHAIN_ELEMENT> elements;
  std::vector<PCERT_CHAIN_ELEMENT> elementList;
  ~ChainBlock() {
    for (const CERT_CHAIN_ELEMENT& element : elements)
      CertFreeCertificateContext(element.pCertContext);
  }
};

// Every live context and chain, so that a pointer not made here is refused, not followed.
std::mutex g_mutex;
std::map<const CERT_CONTEXT*, std::unique_ptr<ContextBlock>>& contexts() {
  static auto* table = new std::map<const CERT_CONTEXT*, std::unique_ptr<ContextBlock>>;
  return *table;
}
std::map<const CERT_CHAIN_CONTEXT*, std::unique_ptr<ChainBlock>>& chains() {
  static auto* table = new std::map<const CERT_CHAIN_CONTEXT*, std::unique_ptr<ChainBlock>>;
  return *table;
}

PCCERT_CONTEXT register_context(std::unique_ptr<ContextBlock> block) {
  CERT_CONTEXT& context = block->context;
  context.dwCertEncodingType = X509_ASN_ENCODING;
  context.pbCertEncoded = block->encoding.data();
  context.cbCertEncoded = static_cast<DWORD>(block->encoding.size());
  std::lock_guard<std::mutex> lock(g_mutex);
  PCCERT_CONTEXT key = &block->context;
  contexts().emplace(key, std::move(block));
  return key;
}

DWORD error_bit(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
      return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_INVALID_PURPOSE:
      return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
      return CERT_TRUST_INVALID_NAME_CONSTRAINTS;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
      return CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
    default:
      // An error without a closer Windows bit still fails the chain.
      return CERT_TRUST_INVALID_EXTENSION;
  }
}

// Errors by depth, gathered while the verifier goes on past each one.
struct Findings {
  std::map<int, DWORD> errors;
};
int findings_index() {
  static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int record_error(int ok, X509_STORE_CTX* ctx) {
  if (ok == 0) {
    auto* findings = static_cast<Findings*>(X509_STORE_CTX_get_ex_data(ctx, findings_index()));
    if (findings != nullptr)
      findings->errors[X509_STORE_CTX_get_error_depth(ctx)] |=
          error_bit(X509_STORE_CTX_get_error(ctx));
  }
  return 1;
}

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};

int64_t filetime_to_unix(const FILETIME& time) {
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;
}

}  // namespace

X509* decoded(PCCERT_CONTEXT context) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto found = contexts().find(context);
  return found == contexts().end() ? nullptr : found->second->certificate;
}

PCCERT_CONTEXT context_for(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) {
    OPENSSL_free(der);
    return nullptr;
  }
  auto block = std::make_unique<ContextBlock>();
  block->encoding.assign(der, der + length);
  OPENSSL_free(der);
  X509_up_ref(certificate);
  block->certificate = certificate;
  return register_context(std::move(block));
}

}  // namespace zph::platform::certs

using namespace zph::platform::certs;

extern "C" {

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded) {
  if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || pbCertEncoded == nullptr ||
      cbCertEncoded == 0) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  const unsigned char* next = pbCertEncoded;
  X509* certificate = d2i_X509(nullptr, &next, static_cast<long>(cbCertEncoded));
  ERR_clear_error();
  if (certificate == nullptr || next != pbCertEncoded + cbCertEncoded) {
    X509_free(certificate);
    SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    return nullptr;
  }
  auto block = std::make_unique<ContextBlock>();
  block->encoding.assign(pbCertEncoded, pbCertEncoded + cbCertEncoded);
  block->certificate = certificate;
  return register_context(std::move(block));
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (pCertContext == nullptr) return TRUE;
  std::unique_ptr<ContextBlock> block;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = contexts().find(pCertContext);
    if (found == contexts().end()) {
      SetLastError(static_cast<DWORD>(E_INVALIDARG));
      return FALSE;
    }
    block = std::move(found->second);
    contexts().erase(found);
  }
  return TRUE;
}

BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext,
                             FILETIME* pTime, HCERTSTORE hAdditionalStore,
                             PCERT_CHAIN_PARA pChainPara, DWORD dwFlags, LPVOID pvReserved,
                             PCCERT_CHAIN_CONTEXT* ppChainContext) {
  if (ppChainContext == nullptr || pChainPara == nullptr ||
      pChainPara->cbSize < sizeof(CERT_CHAIN_PARA) || pvReserved != nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  *ppChainContext = nullptr;
  X509* leaf = decoded(pCertContext);
  if (leaf == nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  if ((hChainEngine != HCCE_CURRENT_USER && hChainEngine != HCCE_LOCAL_MACHINE) ||
      hAdditionalStore != nullptr || dwFlags != 0 ||
      pChainPara->RequestedUsage.Usage.cUsageIdentifier != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const bool user = hChainEngine == HCCE_CURRENT_USER;
  const int64_t at = pTime != nullptr ? filetime_to_unix(*pTime) : now_seconds();

  X509StorePtr store = trust_store(user, at);
  X509Stack intermediates = load_store("CA", user);
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !intermediates || !ctx ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf, intermediates.get()) != 1) {
    ERR_clear_error();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(at));
  Findings findings;
  X509_STORE_CTX_set_ex_data(ctx.get(), findings_index(), &findings);
  X509_STORE_CTX_set_verify_cb(ctx.get(), record_error);
  const int verified = X509_verify_cert(ctx.get());
  ERR_clear_error();

  auto block = std::make_unique<ChainBlock>();
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  const int count = built != nullptr ? sk_X509_num(built) : 0;
  DWORD overall = 0;
  if (verified <= 0 && findings.errors.empty()) overall |= CERT_TRUST_IS_PARTIAL_CHAIN;
  block->elements.resize(static_cast<size_t>(count > 0 ? count : 1));
  for (size_t i = 0; i < block->elements.size(); ++i) {
    CERT_CHAIN_ELEMENT& element = block->elements[i];
    element.cbSize = sizeof(CERT_CHAIN_ELEMENT);
    X509* certificate = count > 0 ? sk_X509_value(built, static_cast<int>(i)) : leaf;
    element.pCertContext = context_for(certificate);
    auto found = findings.errors.find(static_cast<int>(i));
    if (found != findings.errors.end()) element.TrustStatus.dwErrorStatus = found->second;
    if (X509_check_issued(certificate, certificate) == X509_V_OK)
      element.TrustStatus.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
    overall |= element.TrustStatus.dwErrorStatus;
  }
  // Errors reported past the last certificate found (the missing issuer's depth).
  for (const auto& [depth, bits] : findings.errors)
    if (depth >= static_cast<int>(block->elements.size())) overall |= bits;
  for (CERT_CHAIN_ELEMENT& element : block->elements) block->elementList.push_back(&element);

  block->simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
  block->simple.TrustStatus.dwErrorStatus = overall;
  block->simple.cElement = static_cast<DWORD>(block->elementList.size());
  block->simple.rgpElement = block->elementList.data();
  block->simpleList[0] = &block->simple;
  block->chain.cbSize = sizeof(CERT_CHAIN_CONTEXT);
  block->chain.TrustStatus.dwErrorStatus = overall;
  block->chain.cChain = 1;
  block->chain.rgpChain = block->simpleList;

  std::lock_guard<std::mutex> lock(g_mutex);
  PCCERT_CHAIN_CONTEXT key = &block->chain;
  chains().emplace(key, std::move(block));
  *ppChainContext = key;
  return TRUE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  std::unique_ptr<ChainBlock> block;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = chains().find(pChainContext);
    if (found == chains().end()) return;
    block = std::move(found->second);
    chains().erase(found);
  }
}

}  // extern "C"
