// Drives the CardOS tokens against a card in the in-process reader double whose replies come
// from the input: the version query that picks the generation, the file control information
// tests, the certificate directory walk and file reads, the DECIPHER replies and the status
// words. Input: a byte picking the token and the operation, four bytes shaping the envelope an
// unwrap opens (sound header, the chunks zero: the card's reply is what is read), then the
// card's replies in order, each a 16-bit big-endian length and its bytes; once they run out
// the card answers 6A82.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "CryptoRoot.h"
#include "auth/ITokenScPki.h"
#include "auth/Smartcard/CardOs/CardOSShim.h"
#include "auth/Smartcard/CardOs/TokenScPkiCardOs53.h"
#include "auth/Smartcard/CardOs/TokenScPkiSiemensCardOs.h"
#include "auth/Smartcard/TokenScHelper.h"
#include "base/Context.h"
#include "base/ExceptionStack.h"
#include "base/SecureBuffer.h"
#include "platform/scard_double.h"
#include "platform/winscard.h"

namespace sd = zph::platform::scard_double;
using vyr::zph::auth::TokenScHelper;
using vyr::zph::base::SecureBuffer;

namespace {

const std::u16string kReader = u"Card Reader 0";
const sd::Bytes kAtr{0x3B, 0xD2, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x01, 0x14};
constexpr size_t kShapeLength = 4;

// The card's replies, read off the input one per command.
struct Replies {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  int calls = 0;

  sd::Bytes next() {
    if (++calls > 4096) std::abort();  // a command loop that never ends
    if (at + 2 > size) return {0x6A, 0x82};
    size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    if (length > size - at) length = size - at;
    sd::Bytes reply(data + at, data + at + length);
    at += length;
    return reply;
  }
};

uint32_t getLe32(const SecureBuffer& buffer, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(buffer.at(offset + i)) << (8 * i);
  return value;
}

void putLe32(SecureBuffer& buffer, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) buffer.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

// An envelope whose header the helper's check passes: chunks of 128 or 256 bytes (or, now and
// then, a size no card class takes), one to four of them.
SecureBuffer envelopeShaped(const uint8_t shape[kShapeLength]) {
  static const uint32_t kSizes[] = {128, 256, 128, 256, 128, 256, 64, 512};
  const uint32_t chunkSize = kSizes[shape[0] & 7];
  const uint32_t chunkCount = 1 + ((shape[0] >> 3) & 3);
  const uint32_t overhead = shape[1] % 64;
  const uint32_t piece = chunkSize - overhead;
  const uint32_t lastPiece = 1 + static_cast<uint32_t>(shape[2]) % piece;
  SecureBuffer envelope;
  envelope.resize(chunkSize * chunkCount + TokenScHelper::kEnvelopeExtra, true);
  putLe32(envelope, TokenScHelper::kVersionOffset, 1);
  putLe32(envelope, TokenScHelper::kChunkSizeOffset, chunkSize);
  putLe32(envelope, TokenScHelper::kChunkCountOffset, chunkCount);
  putLe32(envelope, TokenScHelper::kOverheadOffset, overhead);
  putLe32(envelope, TokenScHelper::kPayloadLengthOffset, piece * (chunkCount - 1) + lastPiece);
  // The stored key reference: below 256 it is tried first.
  putLe32(envelope, TokenScHelper::kKeyReferenceOffset, shape[3] == 0xFF ? 0x1234 : shape[3]);
  return envelope;
}

std::unique_ptr<vyr::zph::auth::ITokenScPki> token(uint8_t choice,
                                                   vyr::zph::base::Context* context) {
  switch ((choice & 3) % 3) {
    case 0:
      return std::make_unique<vyr::zph::auth::CardOSShim>(context);
    case 1:
      return std::make_unique<vyr::zph::auth::TokenScPkiSiemensCardOs>(context);
    default:
      return std::make_unique<vyr::zph::auth::TokenScPkiCardOs53>(context);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zph_fuzz::makeCryptoRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + kShapeLength) return 0;
  const uint8_t choice = data[0];
  // A fresh double each input: it keeps every command it was sent.
  sd::install();
  sd::plugReader(kReader);
  auto replies =
      std::make_shared<Replies>(Replies{data + 1 + kShapeLength, size - 1 - kShapeLength});
  sd::insertCard(kReader, kAtr, (choice & 0x80) ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1,
                 [replies](const sd::Bytes&) { return replies->next(); });
  {
    vyr::zph::base::Context context;
    std::unique_ptr<vyr::zph::auth::ITokenScPki> card = token(choice, &context);
    try {
      switch ((choice >> 2) % 4) {
        case 0: {
          SecureBuffer der;
          card->getCertificate(u"1234", der);
          break;
        }
        case 1: {
          SecureBuffer envelope = envelopeShaped(data + 1);
          const SecureBuffer before = envelope;
          SecureBuffer out;
          card->unwrap(u"1234", envelope, out);
          // What an unwrap opens is the payload the header names, less the payload header.
          const uint32_t payload = getLe32(before, TokenScHelper::kPayloadLengthOffset);
          if (out.size() + TokenScHelper::kPayloadHeaderLength != payload) std::abort();
          break;
        }
        case 2:
          card->changePin(u"1234", u"4321");
          break;
        default: {
          const uint8_t plain[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
          SecureBuffer envelope;
          card->wrap(u"1234", SecureBuffer(plain, sizeof plain), envelope);
          break;
        }
      }
    } catch (const vyr::zph::base::ExceptionStack&) {
    }
  }
  sd::removeCard(kReader);
  // Every operation ends the transactions it began, on failure too.
  const sd::Counts counts = sd::counts(kReader);
  if (counts.transactionsBegun != counts.transactionsEnded) std::abort();
  sd::uninstall();
  return 0;
}
