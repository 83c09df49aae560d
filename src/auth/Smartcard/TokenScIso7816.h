// The ISO 7816-4 file commands the card classes need: SELECT, and READ BINARY with GET RESPONSE
// for replies that the card hands out in parts behind 61xx.
#pragma once

#include <cstdint>
#include <memory>

#include "base/SecureBuffer.h"

namespace vyr::zph::base {
class Context;
}

namespace vyr::zph::auth {

class IReader;
class TokenScHelper;

class TokenScIso7816 {
 public:
  // GET RESPONSE rounds that one READ BINARY may need; a card asking for more is not trusted.
  static constexpr int kMaxGetResponses = 256;
  // Answered by readBinary when the rounds run out before the card ends its reply: no precise
  // diagnosis, neither 9000 nor 61xx, so the part read is never taken for the whole.
  static constexpr uint16_t kIncompleteStatus = 0x6F00;

  // Neither is owned; the reader is the card's.
  TokenScIso7816(IReader* reader, base::Context* context);
  TokenScIso7816(const TokenScIso7816&) = delete;
  TokenScIso7816& operator=(const TokenScIso7816&) = delete;
  virtual ~TokenScIso7816();

  // SELECT 00 A4 p1 p2 with the id (1 to 254 bytes) and Le 00; reply becomes the file control
  // information. Answers the status word.
  uint16_t select(base::SecureBuffer id, int p1, int p2, base::SecureBuffer& reply);
  // READ BINARY of length (mod 256) bytes at offset into out, followed through GET RESPONSE
  // while the card answers 61xx. Answers the READ BINARY's status word, or the failing one that
  // cut the reply short.
  uint16_t readBinary(int offset, int length, base::SecureBuffer& out);

 private:
  std::unique_ptr<TokenScHelper> m_helper;  // holds the context
  IReader* m_reader;
};

}  // namespace vyr::zph::auth
