// Commands of the card operating system as the token classes send them, and a cryptogram for
// a card key, for the simulator's tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <string>

#include "CardDescription.h"
#include "unit/certificates/TestCertificates.h"

namespace cards_test {

using zph::cards::Bytes;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline const Bytes kOk{0x90, 0x00};
inline const Bytes kGetVersion{0x00, 0xCA, 0x01, 0x82, 0x00};

inline Bytes selectAid(const Bytes& aid) {
  return Bytes{0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(aid.size())} + aid + Bytes{0x00};
}
inline Bytes selectPath(const Bytes& path) {
  return Bytes{0x00, 0xA4, 0x08, 0x00, static_cast<uint8_t>(path.size())} + path + Bytes{0x00};
}
inline Bytes selectId(uint8_t high, uint8_t low) {
  return Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, high, low, 0x00};
}
inline Bytes verify(const std::string& pin) {
  return Bytes{0x00, 0x20, 0x00, 0x01, static_cast<uint8_t>(pin.size())} + textBytes(pin);
}
inline Bytes changePin(const std::string& oldPin, const std::string& newPin) {
  return Bytes{0x00, 0x24, 0x00, 0x01, static_cast<uint8_t>(oldPin.size() + newPin.size())} +
         textBytes(oldPin + newPin);
}
inline Bytes mseOlder(uint8_t reference) {
  return Bytes{0x00, 0x22, 0x01, 0xB8, 0x03, 0x83, 0x01, reference};
}
inline Bytes mseNewer(uint8_t reference) {
  return Bytes{0x00, 0x22, 0x41, 0xB8, 0x03, 0x84, 0x01, reference};
}
// 128-byte chunks in the short form, all others in the extended form.
inline Bytes decipher(const Bytes& chunk) {
  if (chunk.size() == 128) return Bytes{0x00, 0x2A, 0x80, 0x86, 0x81, 0x00} + chunk + Bytes{0x00};
  const size_t lc = chunk.size() + 1;
  return Bytes{
             0x00, 0x2A, 0x80, 0x86, 0x00, static_cast<uint8_t>(lc >> 8), static_cast<uint8_t>(lc),
             0x00} +
         chunk + Bytes{0x00, 0x00};
}

// One block for the key, with padding PKCS #1 v1.5 or none (the input then is a whole block).
inline Bytes encryptFor(const zph::test::Pkey& key, const Bytes& input, bool pkcs1 = true) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  size_t n = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  Bytes out(n);
  const bool ok =
      ctx != nullptr && EVP_PKEY_encrypt_init(ctx) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, pkcs1 ? RSA_PKCS1_PADDING : RSA_NO_PADDING) > 0 &&
      EVP_PKEY_encrypt(ctx, out.data(), &n, input.data(), input.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw std::runtime_error("encryption for the card failed");
  out.resize(n);
  return out;
}

inline Bytes statusOf(const Bytes& reply) {
  return reply.size() < 2 ? reply : Bytes(reply.end() - 2, reply.end());
}
inline Bytes dataOf(const Bytes& reply) {
  return reply.size() < 2 ? Bytes{} : Bytes(reply.begin(), reply.end() - 2);
}

}  // namespace cards_test
