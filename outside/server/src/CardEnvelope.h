// The card envelope the server seals a token's intermediate key into, as the client's card
// token opens it: the payload ("ZPH_AUTH", the CRC-32 of the data little-endian, the data)
// RSA-encrypted with PKCS #1 v1.5 padding in pieces of the key's size less 11, each piece one
// chunk of the key's size. It is stored as the token's AuthData, a serialised
// SmartcardPKIData: the header words (chunk size, chunk count, overhead, payload length), the
// card key reference (0 for a new envelope) and the chunks.
#pragma once

#include <cstdint>
#include <string>

#include "server/SecretBytes.h"

namespace zph::server {

class CardCertificate;

namespace card_envelope {

constexpr char kPayloadTag[] = "ZPH_AUTH";
constexpr size_t kPayloadHeaderLength = 12;
constexpr size_t kPkcs1Overhead = 11;

// CRC-32 (the reflected 0xEDB88320 polynomial, as zlib's crc32 started from 0).
uint32_t crc32(const unsigned char* data, size_t size);

// The serialised SmartcardPKIData holding data sealed to the certificate's RSA key; throws
// std::invalid_argument for a certificate without an RSA key and std::runtime_error when the
// encryption fails.
std::string seal(const CardCertificate& certificate, const SecretBytes& data);

}  // namespace card_envelope
}  // namespace zph::server
