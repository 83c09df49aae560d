/*
 * Builds X.509 certificates over cached key pairs and, in the other direction, opens RSA-encrypted
 * chunks with a card's private key. make_card fills a certificate from the spec, signs it with the
 * card's own key, and keeps it as DER and PEM beside a counted reference to that key.
 * open_with_card parses a serialised message, cuts its data into equal chunks and joins their
 * plaintexts in order. The key cache has no lock around its entries, so cards have to be made from
 * one thread at a time.
 */
#include "CardTestSupport.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <map>
#include <utility>

namespace zph::servertest {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Key generation is the slow part: each size and index is made once per test binary.
EVP_PKEY* shared_key(int bits, int index) {
  static std::map<std::pair<int, int>, Pkey> keys;
  // A new pair inserts a null entry, so a generation that fails is tried again on the next call.
  auto& key = keys[{bits, index}];
  if (!key) key.reset(bits == 0 ? EVP_EC_gen("P-256") : EVP_RSA_gen(static_cast<unsigned>(bits)));
  return key.get();
}

// 2020-01-01 and 2100-01-01, UTC.
constexpr time_t kValidFrom = 1577836800;
constexpr time_t kValidUntil = 4102444800;

}  // namespace

TestCard make_card(const CardSpec& spec) {
  TestCard card;
  EVP_PKEY* key = shared_key(spec.bits, spec.key_index);
  // The cache keeps its own reference; this second one belongs to card.key, or both owners would
  // free one key.
  EVP_PKEY_up_ref(key);
  card.key.reset(key);
  std::unique_ptr<X509, X509Free> cert(X509_new());
  // The version field counts from zero: 2 means v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
  // A fixed window, not one from the clock: the same spec must give the same certificate bytes,
  // or a card made again in the next second reads as an impostor.
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), kValidFrom);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), kValidUntil);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Card Holder"), -1, -1, 0);
  X509_NAME* issuer = X509_get_issuer_name(cert.get());
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Card Issuer"), -1, -1, 0);
  if (!spec.mails.empty()) {
    std::string names;
    // Mails a and b become "email:a,email:b".
    for (const auto& mail : spec.mails) names += (names.empty() ? "email:" : ",email:") + mail;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, nullptr, cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names.c_str());
    // The certificate takes a copy, so the local extension is still freed here.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed by the card's own key: who issued it is not the server's question.
  X509_sign(cert.get(), key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  card.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio, &text);
  // The text lies in the BIO's own memory and must be copied before BIO_free.
  card.pem.assign(text, static_cast<size_t>(length));
  BIO_free(bio);
  return card;
}

std::string open_with_card(const TestCard& card, const std::string& auth_data) {
  vyr::zph::user::proto::SmartcardPKIData data;
  if (!data.ParseFromString(auth_data)) return {};
  const size_t chunk = static_cast<size_t>(data.headerword1());
  const std::string& chunks = data.envelopedata();
  // Word 1 is the chunk size and word 2 the count: 128 and 2 accept exactly 256 bytes. A zero size
  // would keep the loop below from advancing.
  if (chunk == 0 || chunks.size() != chunk * static_cast<size_t>(data.headerword2())) return {};
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(card.key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return {};
  std::string payload;
  for (size_t at = 0; at < chunks.size(); at += chunk) {
    std::string plain(chunk, '\0');
    // Goes in as the buffer's capacity and comes back as the plaintext's size, so it is set again
    // for each chunk.
    size_t length = plain.size();
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                         reinterpret_cast<const unsigned char*>(chunks.data() + at), chunk) != 1)
      return {};
    payload.append(plain.data(), length);
  }
  return payload;
}

}  // namespace zph::servertest
