/*
 * Seals secret data to a card's RSA public key. The data gets a header of tag and checksum, is cut
 * into pieces that fit the key, and each piece is encrypted by itself; the chunks are joined and
 * serialised with the numbers needed to take them apart again. PKCS #1 v1.5 encryption padding is
 * random, so sealing the same data twice gives different bytes.
 */
#include "CardEnvelope.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "CardCertificate.h"
#include "proto/UserProtocolBuffer.pb.h"

namespace zph::server::card_envelope {

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The largest envelope the client's card token takes apart is far below this; a key this
// large is not a card's.
constexpr int kLargestChunk = 1024;

}  // namespace

// Works bit by bit without a table. The ASCII text "123456789" gives 0xCBF43926, and empty input
// gives 0.
uint32_t crc32(const unsigned char* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

std::string seal(const CardCertificate& certificate, const SecretBytes& data) {
  if (!certificate.has_rsa_key())
    throw std::invalid_argument("the card's certificate holds no RSA key");
  EVP_PKEY* key = X509_get0_pubkey(certificate.x509());
  const int chunk_size = EVP_PKEY_get_size(key);
  // The lower bound keeps piece above zero; otherwise the subtraction below would give zero or
  // wrap, and the loop could not cut the payload properly.
  if (chunk_size <= static_cast<int>(kPkcs1Overhead) || chunk_size > kLargestChunk)
    throw std::invalid_argument("the card's RSA key has an unusable size");
  const size_t chunk = static_cast<size_t>(chunk_size);
  const size_t piece = chunk - kPkcs1Overhead;

  SecretBytes payload(kPayloadHeaderLength + data.size());
  // Copies the eight letters without the terminating NUL; the checksum follows at offset 8 and the
  // data at 12.
  std::memcpy(payload.data(), kPayloadTag, 8);
  const uint32_t crc = crc32(data.data(), data.size());
  for (int i = 0; i < 4; ++i) payload.data()[8 + i] = static_cast<unsigned char>(crc >> (8 * i));
  if (!data.empty()) std::memcpy(payload.data() + kPayloadHeaderLength, data.data(), data.size());

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    throw std::runtime_error("the card envelope cannot be encrypted");
  std::string chunks;
  int32_t count = 0;
  // With a 2048-bit key, chunk is 256 and piece 245: 300 bytes of data make a payload of 312, cut
  // into 245 and 67, which gives two chunks and 512 bytes. The header alone ensures at least one
  // chunk.
  for (size_t at = 0; at < payload.size(); at += piece) {
    const size_t length = std::min(piece, payload.size() - at);
    std::string out(chunk, '\0');
    // Goes in as the room available and comes back as the length written, so it is set anew for
    // each piece.
    size_t written = out.size();
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                         payload.data() + at, length) != 1 ||
        written != chunk)
      throw std::runtime_error("the card envelope cannot be encrypted");
    chunks += out;
    ++count;
  }

  vyr::zph::user::proto::SmartcardPKIData auth;
  auth.set_tokenvalue(1);
  auth.set_headerword1(chunk_size);
  auth.set_headerword2(count);
  auth.set_headerword3(static_cast<int32_t>(kPkcs1Overhead));
  auth.set_headerword4(static_cast<int32_t>(payload.size()));
  auth.set_keyreference(0);
  auth.set_envelopedata(chunks);
  return auth.SerializeAsString();
}

}  // namespace zph::server::card_envelope
