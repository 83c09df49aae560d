#include "CardSimulator.h"

#include <gtest/gtest.h>

#include <random>

#include "unit/CaseName.h"

namespace {

using zph::cards::Bytes;
using zph::cards::CardDescription;
using zph::cards::CardSimulator;

const char* kCard = R"(# two files under an application
atr 3B 02 14 50
chunk 4
df 3F00
ef 3F00/2F00 01 02 03
df 3F00/5015 aid A0000000635031
ef 3F00/5015/4401 10 11 12 13 14 15 16 17 18 19
)";

CardSimulator makeCard() {
  CardDescription description;
  std::string error;
  EXPECT_TRUE(CardDescription::parse(kCard, description, error)) << error;
  return CardSimulator(description);
}

// One conversation: each command with the reply it must get, in order.
struct Exchange {
  Bytes command;
  Bytes reply;
};

struct ConversationCase {
  const char* what;
  std::vector<Exchange> exchanges;
};

class CardConversation : public ::testing::TestWithParam<ConversationCase> {};

TEST_P(CardConversation, AnswersEachCommand) {
  CardSimulator card = makeCard();
  card.powerOn();
  size_t i = 0;
  for (const Exchange& e : GetParam().exchanges) EXPECT_EQ(card.command(e.command), e.reply) << i++;
}

const Bytes kSelectApp{0x00, 0xA4, 0x04, 0x0C, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x31};

INSTANTIATE_TEST_SUITE_P(
    Cases, CardConversation,
    ::testing::Values(
        ConversationCase{"select by application then file and read",
                         {{kSelectApp, {0x90, 0x00}},
                          {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x44, 0x01}, {0x90, 0x00}},
                          {{0x00, 0xB0, 0x00, 0x02, 0x03}, {0x12, 0x13, 0x14, 0x90, 0x00}}}},
        ConversationCase{
            "long read waits behind 61xx",
            {{{0x00, 0xA4, 0x08, 0x0C, 0x04, 0x50, 0x15, 0x44, 0x01}, {0x90, 0x00}},
             {{0x00, 0xB0, 0x00, 0x00, 0x0A}, {0x10, 0x11, 0x12, 0x13, 0x61, 0x06}},
             {{0x00, 0xC0, 0x00, 0x00, 0x06}, {0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x90, 0x00}},
             {{0x00, 0xC0, 0x00, 0x00, 0x06}, {0x69, 0x85}}}},
        ConversationCase{"get response in parts",
                         {{{0x00, 0xA4, 0x08, 0x0C, 0x04, 0x50, 0x15, 0x44, 0x01}, {0x90, 0x00}},
                          {{0x00, 0xB0, 0x00, 0x00, 0x0A}, {0x10, 0x11, 0x12, 0x13, 0x61, 0x06}},
                          {{0x00, 0xC0, 0x00, 0x00, 0x02}, {0x14, 0x15, 0x61, 0x04}},
                          {{0x00, 0xC0, 0x00, 0x00, 0x04}, {0x16, 0x17, 0x18, 0x19, 0x90, 0x00}}}},
        ConversationCase{
            "select with its control information",
            {{{0x00, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0x00}, {0x6F, 0x0B, 0x80, 0x02, 0x61, 0x09}},
             {{0x00, 0xC0, 0x00, 0x00, 0x09},
              {0x00, 0x03, 0x82, 0x01, 0x01, 0x83, 0x02, 0x2F, 0x00, 0x90, 0x00}}}},
        ConversationCase{"short file ends early",
                         {{{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00}, {0x90, 0x00}},
                          {{0x00, 0xB0, 0x00, 0x01, 0x00}, {0x02, 0x03, 0x62, 0x82}},
                          {{0x00, 0xB0, 0x00, 0x04, 0x01}, {0x6B, 0x00}}}},
        ConversationCase{"failures",
                         {{{0x00, 0xB0, 0x00, 0x00, 0x01}, {0x69, 0x86}},
                          {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x99, 0x99}, {0x6A, 0x82}},
                          {{0x00, 0xA4, 0x00, 0x0C, 0x03, 0x2F, 0x00}, {0x67, 0x00}},
                          {{0x00, 0xA4}, {0x67, 0x00}},
                          {{0x00, 0x20, 0x00, 0x81}, {0x6A, 0x88}},
                          {{0x00, 0x0E, 0x00, 0x00}, {0x6D, 0x00}},
                          {{0x80, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00}, {0x6E, 0x00}},
                          {{0x00, 0xC0, 0x00, 0x00, 0x02}, {0x69, 0x85}}}},
        ConversationCase{
            "malformed lengths",
            {{{0x00, 0xB0, 0x00, 0x00, 0x00, 0x00}, {0x67, 0x00}},
             {{0x00, 0xA4, 0x00, 0x0C, 0x03, 0x2F}, {0x67, 0x00}},
             {{0x00, 0xA4, 0x00, 0x0C, 0x00, 0x00, 0x05, 0x2F, 0x00}, {0x67, 0x00}},
             {{0x00, 0xA4, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x2F, 0x00}, {0x67, 0x00}},
             {{0x00, 0xA4, 0x00, 0x0C, 0x00, 0x00, 0x02, 0x2F, 0x00, 0x00}, {0x67, 0x00}}}},
        ConversationCase{
            "extended forms",
            {{{0x00, 0xA4, 0x00, 0x0C, 0x00, 0x00, 0x02, 0x2F, 0x00}, {0x90, 0x00}},
             // Le alone, extended: the whole file in one reply, past the chunk of 4.
             {{0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x01, 0x02, 0x03, 0x62, 0x82}},
             {{0x00, 0xA4, 0x00, 0x00, 0x00, 0x00, 0x02, 0x2F, 0x00, 0x00, 0x00},
              {0x6F, 0x0B, 0x80, 0x02, 0x00, 0x03, 0x82, 0x01, 0x01, 0x83, 0x02, 0x2F, 0x00, 0x90,
               0x00}},
             {{0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x02}, {0x01, 0x02, 0x90, 0x00}}}}),
    [](const auto& info) { return zph::test::caseName(info.param.what); });

// Commands of every length up to 300 bytes with random bytes after a known header: each gets a
// reply ending in a status word (the sanitizer builds watch the decoding).
TEST(CardSimulator, AnswersEveryOddCommand) {
  CardSimulator card = makeCard();
  card.powerOn();
  std::mt19937 random(7);
  const uint8_t headers[][2] = {{0x00, 0xA4}, {0x00, 0xB0}, {0x00, 0xC0}, {0x00, 0x20},
                                {0x00, 0x24}, {0x00, 0x22}, {0x00, 0x2A}, {0x00, 0xCA}};
  for (size_t length = 0; length <= 300; ++length) {
    for (const auto& h : headers) {
      Bytes apdu(length);
      for (uint8_t& b : apdu) b = static_cast<uint8_t>(random());
      if (length >= 2) apdu[0] = h[0], apdu[1] = h[1];
      const Bytes reply = card.command(apdu);
      ASSERT_GE(reply.size(), 2u) << length;
    }
  }
}

TEST(CardSimulator, ResetForgetsTheSelection) {
  CardSimulator card = makeCard();
  card.powerOn();
  EXPECT_EQ(card.command(kSelectApp), (Bytes{0x90, 0x00}));
  card.reset();
  EXPECT_EQ(card.command({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x44, 0x01}), (Bytes{0x6A, 0x82}));
  EXPECT_EQ(card.events().resets, 1);
  EXPECT_EQ(card.events().powerOns, 1);
}

struct DescriptionCase {
  const char* what;
  const char* text;
  const char* error;
};

class CardDescriptionErrors : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(CardDescriptionErrors, NameTheLine) {
  CardDescription d;
  std::string error;
  EXPECT_FALSE(CardDescription::parse(GetParam().text, d, error));
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardDescriptionErrors,
    ::testing::Values(
        DescriptionCase{"no atr", "df 3F00\n", "no atr"},
        DescriptionCase{"odd hex", "atr 3B 0\n", "line 1: an answer to reset is 1 to 33 bytes"},
        DescriptionCase{"path outside the mf", "atr 3B\nef 5015/4401 00\n",
                        "line 2: a path is file ids from 3F00, joined by /"},
        DescriptionCase{"unknown keyword", "atr 3B\nkeys 01\n", "line 2: unknown keyword keys"},
        DescriptionCase{"chunk zero", "atr 3B\nchunk 0\n", "line 2: chunk is 1 to 256"},
        DescriptionCase{"unknown generation", "atr 3B\ngeneration 5\n",
                        "line 2: generation is older or newer"},
        DescriptionCase{"descriptor of three bytes", "atr 3B\ndescriptor 01 21 00\n",
                        "line 2: a file descriptor is 1 or 2 bytes"},
        DescriptionCase{"version without data", "atr 3B\nversion data\n",
                        "line 2: version is 6A88 or \"data <1 to 256 bytes>\""},
        DescriptionCase{"pin without tries", "atr 3B\npin 1234\n",
                        "line 2: pin is \"<text> tries <n>\" or \"hex <bytes> tries <n>\""},
        DescriptionCase{"pin with sixteen tries", "atr 3B\npin 1234 tries 16\n",
                        "line 2: a PIN's tries are 1 to 15"},
        DescriptionCase{"pin with tries not a number", "atr 3B\npin 1234 tries 3x\n",
                        "line 2: a PIN's tries are 1 to 15"},
        DescriptionCase{"pin in odd hex", "atr 3B\npin hex 313 tries 3\n",
                        "line 2: a PIN in hex is hex digits"},
        DescriptionCase{"key reference of two bytes", "atr 3B\nkey 0182 der 00\n",
                        "line 2: a key reference is one byte of hex"},
        DescriptionCase{"key in another form", "atr 3B\nkey 82 jwk x\n",
                        "line 2: a key is \"<reference> pem <file>\" or \"<reference> der <hex>\""},
        DescriptionCase{"key that is no key", "atr 3B\nkey 82 der 300100\n",
                        "line 2: the key is not an RSA private key in DER"},
        DescriptionCase{"elementary file of bad hex", "atr 3B\nef 3F00/2F00 0G\n",
                        "line 2: an elementary file's content is hex or \"file <name>\""}),
    [](const auto& info) { return zph::test::caseName(info.param.what); });

}  // namespace
