// Writes cardos_fuzz's seeds: each token operation run against the card simulator's cards of
// both generations in the reader double, the card's replies recorded in the order the token
// asked for them, behind the operation's byte and the shape of the envelope an unwrap opened.
// Usage: cardos_seeds <folder>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CardMaker.h"
#include "CardSimulator.h"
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
using zph::cards::CardGeneration;

namespace {

const std::u16string kReader = u"Card Reader 0";
const sd::Bytes kAtr{0x3B, 0xD2, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x01, 0x14};

uint32_t le32(const SecureBuffer& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b.at(at + i)) << (8 * i);
  return v;
}

std::unique_ptr<vyr::zph::auth::ITokenScPki> token(int kind, vyr::zph::base::Context* context) {
  if (kind == 0) return std::make_unique<vyr::zph::auth::CardOSShim>(context);
  if (kind == 1) return std::make_unique<vyr::zph::auth::TokenScPkiSiemensCardOs>(context);
  return std::make_unique<vyr::zph::auth::TokenScPkiCardOs53>(context);
}

// The harness's shape bytes for an envelope of the helper's making.
std::vector<uint8_t> shapeOf(const SecureBuffer& envelope) {
  const uint32_t chunkSize = le32(envelope, TokenScHelper::kChunkSizeOffset);
  const uint32_t count = le32(envelope, TokenScHelper::kChunkCountOffset);
  const uint32_t overhead = le32(envelope, TokenScHelper::kOverheadOffset);
  const uint32_t payload = le32(envelope, TokenScHelper::kPayloadLengthOffset);
  const uint32_t piece = chunkSize - overhead;
  const uint8_t size = chunkSize == 256 ? 1 : 0;
  return {static_cast<uint8_t>(size | (count - 1) << 3), static_cast<uint8_t>(overhead),
          static_cast<uint8_t>(payload - piece * (count - 1) - 1),
          static_cast<uint8_t>(le32(envelope, TokenScHelper::kKeyReferenceOffset))};
}

// Runs the operation against a fresh card; the replies as the harness reads them.
std::vector<uint8_t> record(const zph::cards::CardDescription& card,
                            const std::function<void()>& operation) {
  auto simulator = std::make_shared<zph::cards::CardSimulator>(card);
  simulator->powerOn();
  auto replies = std::make_shared<std::vector<uint8_t>>();
  sd::install();
  sd::plugReader(kReader);
  sd::insertCard(kReader, kAtr, SCARD_PROTOCOL_T1, [simulator, replies](const sd::Bytes& apdu) {
    sd::Bytes reply = simulator->command(apdu);
    replies->push_back(static_cast<uint8_t>(reply.size() >> 8));
    replies->push_back(static_cast<uint8_t>(reply.size()));
    replies->insert(replies->end(), reply.begin(), reply.end());
    return reply;
  });
  try {
    operation();
  } catch (const vyr::zph::base::ExceptionStack& e) {
    std::fprintf(stderr, "an operation failed: %s\n", e.what());
  }
  sd::uninstall();
  return *replies;
}

void write(const std::string& path, uint8_t choice, const std::vector<uint8_t>& shape,
           const std::vector<uint8_t>& replies) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(choice));
  out.write(reinterpret_cast<const char*>(shape.data()),
            static_cast<std::streamsize>(shape.size()));
  out.write(reinterpret_cast<const char*>(replies.data()),
            static_cast<std::streamsize>(replies.size()));
  if (!out) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cardos_seeds <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  zph_fuzz::makeCryptoRoot();
  const uint8_t plain[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (const bool newer : {false, true}) {
    zph::cards::CardMaker maker(newer ? CardGeneration::Newer : CardGeneration::Older);
    zph::cards::CardUser user;
    if (newer) user.keyReference = 0x05;
    const zph::cards::CardEntry& entry = maker.addUser(user);
    const zph::cards::CardDescription card = maker.description();
    const std::string generation = newer ? "newer" : "older";

    // The envelope an unwrap opens, sealed to the card's certificate.
    vyr::zph::base::Context context;
    SecureBuffer envelope;
    {
      TokenScHelper helper(&context);
      const std::vector<uint8_t> publicKey = zph::test::rsaPublicKeyDer(entry.certificate.key);
      SecureBuffer chunks;
      int payloadLength = 0;
      unsigned chunkSize = 0;
      int chunkCount = 0;
      int overhead = 0;
      helper.rsaWrap(SecureBuffer(plain, sizeof plain),
                     SecureBuffer(publicKey.data(), publicKey.size()), chunks, &payloadLength,
                     &chunkSize, &chunkCount, &overhead);
      envelope.resize(chunks.size() + TokenScHelper::kEnvelopeExtra, true);
      const uint32_t fields[] = {1,
                                 chunkSize,
                                 static_cast<uint32_t>(chunkCount),
                                 static_cast<uint32_t>(overhead),
                                 static_cast<uint32_t>(payloadLength),
                                 user.keyReference};
      for (size_t f = 0; f < 6; ++f)
        for (size_t i = 0; i < 4; ++i)
          envelope.at(f * 4 + i) = static_cast<uint8_t>(fields[f] >> (8 * i));
      for (size_t i = 0; i < chunks.size(); ++i) envelope.at(24 + i) = chunks.at(i);
    }
    const std::vector<uint8_t> shape = shapeOf(envelope);

    for (const int kind : {0, newer ? 2 : 1}) {
      const std::string name = folder + "/" + generation + (kind == 0 ? "_shim_" : "_token_");
      const auto run = [&](const std::function<void(vyr::zph::auth::ITokenScPki&)>& step) {
        return record(card, [&] {
          vyr::zph::base::Context opContext;
          std::unique_ptr<vyr::zph::auth::ITokenScPki> t = token(kind, &opContext);
          step(*t);
        });
      };
      const uint8_t k = static_cast<uint8_t>(kind);
      write(name + "certificate", static_cast<uint8_t>(k | 0 << 2), shape, run([](auto& t) {
              SecureBuffer der;
              t.getCertificate(u"1234", der);
            }));
      write(name + "unwrap", static_cast<uint8_t>(k | 1 << 2), shape, run([&](auto& t) {
              SecureBuffer copy = envelope;
              SecureBuffer out;
              t.unwrap(u"1234", copy, out);
            }));
      write(name + "change_pin", static_cast<uint8_t>(k | 2 << 2), shape,
            run([](auto& t) { t.changePin(u"1234", u"4321"); }));
      write(name + "wrong_pin", static_cast<uint8_t>(k | 2 << 2), shape,
            run([](auto& t) { t.changePin(u"9999", u"4321"); }));
      write(name + "wrap", static_cast<uint8_t>(k | 3 << 2), shape, run([&](auto& t) {
              SecureBuffer out;
              t.wrap(u"1234", SecureBuffer(plain, sizeof plain), out);
            }));
    }
  }
  return 0;
}
