// The simulated cards of both generations through the real pcscd and its virtual reader, as
// the token classes talk to them: in particular a 2048-bit key's extended DECIPHER, a
// 266-byte command whose 256-byte answer (the older card's whole block) comes back in one reply.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CardApdus.h"
#include "CardMaker.h"
#include "VirtualCard.h"
#include "auth/Readers/ReaderPcsc.h"
#include "auth/Smartcard/TokenScHelper.h"
#include "base/Context.h"
#include "integration/readers/PcscdCardWait.h"
#include "unit/CaseName.h"

namespace {

using namespace cards_test;
using readers_test::waitForCard;
using vyr::zph::auth::ReaderPcsc;
using vyr::zph::auth::TokenScHelper;
using vyr::zph::base::SecureBuffer;
using zph::cards::CardGeneration;
using zph::cards::CardMaker;
using zph::cards::CardUser;
using zph::cards::VirtualCard;

const std::u16string kSlot0 = u"Virtual PCD 00 00";

struct GenerationCase {
  const char* what;
  CardGeneration generation;
};

class CardThroughPcscd : public ::testing::TestWithParam<GenerationCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(waitForCard(kSlot0, false)) << "pcscd is not serving Virtual PCD 00 00";
  }
  void TearDown() override {
    if (m_card) {
      m_card.reset();
      waitForCard(kSlot0, false);
    }
  }
  void insert(const zph::cards::CardDescription& description) {
    m_card = std::make_unique<VirtualCard>(description);
    std::string error;
    ASSERT_TRUE(m_card->insert(zph::cards::kVpcdPort, error)) << error;
    ASSERT_TRUE(waitForCard(kSlot0, true));
  }
  // The reply with its status word, through the helper the token classes send with.
  Bytes send(const Bytes& apdu) {
    SecureBuffer reply;
    const uint16_t sw =
        m_helper.transmit(&m_reader, apdu.data(), static_cast<unsigned>(apdu.size()), reply);
    Bytes out = reply.isEmpty() ? Bytes{} : Bytes(reply.data(), reply.data() + reply.size());
    return out + Bytes{static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
  }

  std::unique_ptr<VirtualCard> m_card;
  vyr::zph::base::Context m_context;
  TokenScHelper m_helper{&m_context};
  ReaderPcsc m_reader{kSlot0.c_str()};
};

TEST_P(CardThroughPcscd, AnswersTheTokenCommandsAndAnExtendedDecipher) {
  const bool newer = GetParam().generation == CardGeneration::Newer;
  CardMaker maker(GetParam().generation);
  maker.setPin("4711", 3);
  CardUser user;
  user.bits = 2048;
  user.keyReference = 0x85;
  const auto& entry = maker.addUser(user);
  zph::cards::CardDescription description = maker.description();
  // Short replies come in 128-byte parts; the extended command's answer must not.
  description.chunk = 128;
  insert(description);

  ASSERT_EQ(m_reader.beginTransaction(), 0);
  const Bytes version = send(kGetVersion);
  if (newer)
    EXPECT_EQ(version, (Bytes{0xC9, 0x03} + kOk));
  else
    EXPECT_EQ(version, (Bytes{0x6A, 0x88}));
  EXPECT_EQ(send(selectAid(zph::cards::kPkcs15Aid)).size() > 2, true);

  const Bytes fci = newer ? send(selectPath({0x50, 0x15, 0x45, 0x41})) : send(selectId(0x44, 0x41));
  ASSERT_EQ(statusOf(fci), kOk);
  EXPECT_EQ(fci.at(newer ? 7 : 6), 0x82);
  if (!newer) {
    const size_t size = static_cast<size_t>(fci.at(4)) << 8 | fci.at(5);
    EXPECT_EQ(size, maker.certificateDirectory().size());
  }

  EXPECT_EQ(send(verify("0000")), (Bytes{0x63, 0xC2}));
  EXPECT_EQ(send(verify("4711")), kOk);
  EXPECT_EQ(send(newer ? mseNewer(0x85) : mseOlder(0x85)), kOk);

  const Bytes secret = textBytes("an intermediate key of thirty-two");
  const Bytes command = decipher(encryptFor(entry.certificate.key, secret));
  ASSERT_EQ(command.size(), 266u);
  const Bytes reply = send(command);
  ASSERT_EQ(statusOf(reply), kOk);
  if (newer) {
    EXPECT_EQ(dataOf(reply), secret);
  } else {
    // The whole block in one reply: 00 02, the padding, 00, the plaintext at its end.
    ASSERT_EQ(reply.size(), 258u);
    EXPECT_EQ(reply[0], 0x00);
    EXPECT_EQ(reply[1], 0x02);
    EXPECT_EQ(Bytes(reply.end() - 2 - static_cast<long>(secret.size()), reply.end() - 2), secret);
    EXPECT_EQ(reply[256 - secret.size() - 1], 0x00);
  }
  m_reader.endTransaction();
}

INSTANTIATE_TEST_SUITE_P(Generations, CardThroughPcscd,
                         ::testing::Values(GenerationCase{"older", CardGeneration::Older},
                                           GenerationCase{"newer", CardGeneration::Newer}),
                         [](const auto& info) { return zph::test::caseName(info.param.what); });

}  // namespace
