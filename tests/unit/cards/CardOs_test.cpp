// The card operating system's commands on the simulator, for both generations, at APDU level.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "CardApdus.h"
#include "CardMaker.h"
#include "CardSimulator.h"
#include "auth/Readers/ReaderPcsc.h"
#include "auth/Smartcard/TlvNode.h"
#include "auth/Smartcard/TokenScHelper.h"
#include "auth/Smartcard/TokenScIso7816.h"
#include "base/Certificates/Certificate.h"
#include "base/Context.h"
#include "platform/scard_double.h"
#include "unit/CaseName.h"

namespace {

using namespace cards_test;
using zph::cards::CardDescription;
using zph::cards::CardEntry;
using zph::cards::CardGeneration;
using zph::cards::CardMaker;
using zph::cards::CardSimulator;
using zph::cards::CardUser;

constexpr uint8_t kRef1024 = 0x82;
constexpr uint8_t kRef1536 = 0x83;
constexpr uint8_t kRef2048 = 0x85;
const std::string kPin = "1234";

// One maker per generation for the whole run: RSA keys take long to make.
struct MadeCard {
  std::unique_ptr<CardMaker> maker;
  const CardEntry* small = nullptr;   // 1024 bits at 82
  const CardEntry* medium = nullptr;  // 1536 bits at 83
  const CardEntry* large = nullptr;   // 2048 bits at 85
};

const MadeCard& madeCard(CardGeneration generation) {
  static std::map<CardGeneration, MadeCard> cards;
  MadeCard& card = cards[generation];
  if (!card.maker) {
    card.maker = std::make_unique<CardMaker>(generation);
    card.maker->setPin(kPin, 3);
    CardUser small;
    small.keyReference = kRef1024;
    small.commonName = "Small Key";
    card.small = &card.maker->addUser(small);
    CardUser medium;
    medium.bits = 1536;
    medium.keyReference = kRef1536;
    medium.commonName = "Medium Key";
    card.medium = &card.maker->addUser(medium);
    CardUser large;
    large.bits = 2048;
    large.keyReference = kRef2048;
    large.commonName = "Large Key";
    card.large = &card.maker->addUser(large);
  }
  return card;
}

Bytes mse(CardGeneration generation, uint8_t reference) {
  return generation == CardGeneration::Newer ? mseNewer(reference) : mseOlder(reference);
}

const char* nameOf(CardGeneration generation) {
  return generation == CardGeneration::Newer ? "Newer" : "Older";
}

class CardOs : public ::testing::TestWithParam<CardGeneration> {
 protected:
  CardGeneration generation() const { return GetParam(); }
  const MadeCard& made() const { return madeCard(generation()); }
  std::unique_ptr<CardSimulator> card(CardDescription description) {
    auto c = std::make_unique<CardSimulator>(std::move(description));
    c->powerOn();
    return c;
  }
  std::unique_ptr<CardSimulator> card() { return card(made().maker->description()); }
  // A verified card with the key selected.
  std::unique_ptr<CardSimulator> readyCard(uint8_t reference) {
    auto c = card();
    EXPECT_EQ(c->command(verify(kPin)), kOk);
    EXPECT_EQ(c->command(mse(generation(), reference)), kOk);
    return c;
  }
  bool newer() const { return generation() == CardGeneration::Newer; }
};

INSTANTIATE_TEST_SUITE_P(Generations, CardOs,
                         ::testing::Values(CardGeneration::Older, CardGeneration::Newer),
                         [](const auto& info) { return nameOf(info.param); });

// --- PIN ---------------------------------------------------------------------------------

struct PinStep {
  Bytes command;
  Bytes reply;
};

struct PinCase {
  const char* what;
  std::vector<PinStep> steps;
};

class CardPin : public ::testing::TestWithParam<std::tuple<CardGeneration, PinCase>> {};

TEST_P(CardPin, CountsTriesAndBlocks) {
  CardSimulator card(madeCard(std::get<0>(GetParam())).maker->description());
  card.powerOn();
  size_t i = 0;
  for (const PinStep& step : std::get<1>(GetParam()).steps)
    EXPECT_EQ(card.command(step.command), step.reply) << "step " << i++;
}

const Bytes kTries3{0x63, 0xC3}, kTries2{0x63, 0xC2}, kTries1{0x63, 0xC1}, kTries0{0x63, 0xC0};
const Bytes kBlocked{0x69, 0x00};
const Bytes kStatusOnly{0x00, 0x20, 0x00, 0x01};

INSTANTIATE_TEST_SUITE_P(
    Cases, CardPin,
    ::testing::Combine(
        ::testing::Values(CardGeneration::Older, CardGeneration::Newer),
        ::testing::Values(
            PinCase{"right pin", {{kStatusOnly, kTries3}, {verify(kPin), kOk}, {kStatusOnly, kOk}}},
            PinCase{"wrong pins then the right one reset the counter",
                    {{verify("9999"), kTries2},
                     {verify("12345"), kTries1},
                     {kStatusOnly, kTries1},
                     {verify(kPin), kOk},
                     {verify("123"), kTries2},
                     {kStatusOnly, kTries2}}},
            PinCase{"three wrong pins block it, the right one too then",
                    {{verify("0000"), kTries2},
                     {verify("0000"), kTries1},
                     {verify("0000"), kTries0},
                     {verify("0000"), kBlocked},
                     {verify(kPin), kBlocked},
                     {kStatusOnly, kBlocked},
                     {changePin(kPin, "5678"), kBlocked}}},
            PinCase{"a wrong pin ends the verified state",
                    {{verify(kPin), kOk}, {verify("0000"), kTries2}, {kStatusOnly, kTries2}}},
            PinCase{"change the pin",
                    {{changePin(kPin, "87654321"), kOk},
                     {verify(kPin), kTries2},
                     {verify("87654321"), kOk},
                     {changePin("87654321", "1"), kOk},
                     {verify("1"), kOk}}},
            PinCase{"change with a wrong old pin counts",
                    {{changePin("4321", "5678"), kTries2},
                     {changePin("12", ""), kTries1},
                     {changePin(kPin, "5678"), kOk},
                     {kStatusOnly, kOk},
                     {verify("5678"), kOk}}},
            PinCase{"change to nothing",
                    {{changePin(kPin, ""), {0x6A, 0x80}}, {verify(kPin), kOk}}},
            PinCase{"a pin the card does not know",
                    {{{0x00, 0x20, 0x00, 0x02, 0x04, '1', '2', '3', '4'}, {0x6A, 0x88}},
                     {kStatusOnly, kTries3}}})),
    [](const auto& info) {
      return std::string(nameOf(std::get<0>(info.param))) +
             zph::test::caseName(std::get<1>(info.param).what);
    });

TEST_P(CardOs, ResetForgetsTheVerifiedPinAndTheKey) {
  auto c = readyCard(kRef1024);
  c->reset();
  const Bytes block = encryptFor(made().small->certificate.key, textBytes("x"));
  EXPECT_EQ(c->command(decipher(block)), (Bytes{0x69, 0x82}));
  EXPECT_EQ(c->command(verify(kPin)), kOk);
  EXPECT_EQ(c->command(decipher(block)), (Bytes{0x69, 0x85}));
  EXPECT_EQ(c->pinTriesLeft(), 3);
}

// --- GET DATA ----------------------------------------------------------------------------

TEST(CardVersion, EachGenerationAnswersAsItsCards) {
  CardMaker older(CardGeneration::Older);
  CardMaker olderWithData(CardGeneration::Older);
  olderWithData.setOlderVersion({0xC8, 0x02, 0x00});
  CardMaker newer(CardGeneration::Newer);
  const struct {
    const char* what;
    CardMaker* maker;
    Bytes command;
    Bytes reply;
  } cases[] = {
      {"older", &older, kGetVersion, {0x6A, 0x88}},
      {"older with data", &olderWithData, kGetVersion, {0xC8, 0x02, 0x00, 0x90, 0x00}},
      {"newer", &newer, kGetVersion, {0xC9, 0x03, 0x90, 0x00}},
      {"newer, another tag", &newer, {0x00, 0xCA, 0x01, 0x83, 0x00}, {0x6A, 0x88}},
  };
  for (const auto& c : cases) {
    CardSimulator card(c.maker->description());
    card.powerOn();
    EXPECT_EQ(card.command(c.command), c.reply) << c.what;
  }
}

// --- Files -------------------------------------------------------------------------------

TEST_P(CardOs, SelectsTheApplicationAndReadsTheCertificateFiles) {
  auto c = card();
  const Bytes app = c->command(selectAid(zph::cards::kPkcs15Aid));
  ASSERT_EQ(statusOf(app), kOk);
  for (const CardEntry* entry : {made().small, made().medium, made().large}) {
    const Bytes path{0x50, 0x15, static_cast<uint8_t>(entry->fileId >> 8),
                     static_cast<uint8_t>(entry->fileId)};
    const Bytes fci = c->command(selectPath(path));
    ASSERT_EQ(statusOf(fci), kOk);
    const Bytes der = entry->certificate.der();
    const size_t n = der.size();
    // The size at bytes 4-5 (older) or 4-6 (newer), the descriptor 82 01 01 after it.
    const Bytes expected = newer() ? Bytes{0x62,
                                           0x0C,
                                           0x80,
                                           0x03,
                                           0x00,
                                           static_cast<uint8_t>(n >> 8),
                                           static_cast<uint8_t>(n),
                                           0x82,
                                           0x01,
                                           0x01,
                                           0x83,
                                           0x02,
                                           path[2],
                                           path[3]}
                                   : Bytes{0x6F,
                                           0x0B,
                                           0x80,
                                           0x02,
                                           static_cast<uint8_t>(n >> 8),
                                           static_cast<uint8_t>(n),
                                           0x82,
                                           0x01,
                                           0x01,
                                           0x83,
                                           0x02,
                                           path[2],
                                           path[3]};
    EXPECT_EQ(dataOf(fci), expected);
    Bytes read;
    for (size_t offset = 0; offset < n; offset += 254) {
      const size_t piece = std::min<size_t>(254, n - offset);
      const Bytes r = c->command({0x00, 0xB0, static_cast<uint8_t>(offset >> 8),
                                  static_cast<uint8_t>(offset), static_cast<uint8_t>(piece)});
      ASSERT_EQ(statusOf(r), kOk);
      read = read + dataOf(r);
    }
    EXPECT_EQ(read, der);
  }
  // By file id in the application, after the application's selection.
  EXPECT_EQ(statusOf(c->command(selectId(0x44, 0x41))), (newer() ? Bytes{0x6A, 0x82} : kOk));
  EXPECT_EQ(statusOf(c->command(selectPath({0x50, 0x15, 0x45, 0x7F}))), (Bytes{0x6A, 0x82}));
}

TEST(CardFci, TheDescriptorCanBeTwoBytes) {
  CardDescription d;
  d.atr = {0x3B, 0x00};
  d.descriptor = {0x01, 0x21};
  d.addDf({0x3F00}).addDf({0x3F00, 0x5015}).addEf({0x3F00, 0x5015, 0x4441}, Bytes(0xC8, 0x30));
  CardSimulator card(d);
  card.powerOn();
  EXPECT_EQ(card.command(selectPath({0x50, 0x15, 0x44, 0x41})),
            (Bytes{0x6F, 0x0C, 0x80, 0x02, 0x00, 0xC8, 0x82, 0x02, 0x01, 0x21, 0x83, 0x02, 0x44,
                   0x41, 0x90, 0x00}));
}

// The way the older card's token walks each directory entry to its certificate file: first
// child, twice the next sibling, three times the first child; the file id ends that element.
std::vector<uint16_t> fileIdsOf(const Bytes& directory) {
  vyr::zph::auth::TlvNode root;
  std::vector<uint16_t> ids;
  if (!vyr::zph::auth::parseTlv(directory.data(), directory.size(), root)) return ids;
  for (const vyr::zph::auth::TlvNode* entry = &root; entry != nullptr; entry = entry->next()) {
    const vyr::zph::auth::TlvNode* n = entry->firstChild();
    for (int i = 0; n != nullptr && i < 2; ++i) n = n->next();
    for (int i = 0; n != nullptr && i < 3; ++i) n = n->firstChild();
    if (n == nullptr || n->value().size() < 2) break;
    ids.push_back(
        static_cast<uint16_t>(n->value()[n->value().size() - 2] << 8 | n->value().back()));
  }
  return ids;
}

TEST(CardMakerDirectory, EachEntryLeadsToItsCertificateFile) {
  const MadeCard& made = madeCard(CardGeneration::Older);
  const Bytes directory = made.maker->certificateDirectory();
  EXPECT_EQ(fileIdsOf(directory),
            (std::vector<uint16_t>{made.small->fileId, made.medium->fileId, made.large->fileId}));
  // Zero padding after the entries, as the file on a card has.
  EXPECT_EQ(directory.back(), 0x00);
}

// The card read as the token classes read it: the landed file access through the reader
// double, the directory parsed and walked (older card) or the 45 nn files tried (newer), the
// control information tested at the class's offsets, the certificate loaded.
TEST_P(CardOs, TheTokensFileReadsFindTheCertificates) {
  namespace sd = zph::platform::scard_double;
  using vyr::zph::base::SecureBuffer;
  sd::install();
  sd::plugReader(u"Double Reader 0");
  auto c = card();
  sd::insertCard(u"Double Reader 0", c->atr(), SCARD_PROTOCOL_T1, c->handler());
  std::vector<Bytes> found;
  {
    vyr::zph::base::Context context;
    vyr::zph::auth::ReaderPcsc reader(u"Double Reader 0");
    vyr::zph::auth::TokenScIso7816 files(&reader, &context);
    const auto bytesOf = [](const SecureBuffer& b) {
      return b.isEmpty() ? Bytes{} : Bytes(b.data(), b.data() + b.size());
    };
    const auto readAll = [&](size_t size) {
      Bytes out;
      for (size_t offset = 0; offset < size; offset += 254) {
        SecureBuffer piece;
        EXPECT_EQ(files.readBinary(static_cast<int>(offset),
                                   static_cast<int>(std::min<size_t>(254, size - offset)), piece),
                  0x9000);
        out = out + bytesOf(piece);
      }
      return out;
    };
    SecureBuffer fci;
    const Bytes& aid = zph::cards::kPkcs15Aid;
    ASSERT_EQ(files.select(SecureBuffer(aid.data(), aid.size()), 0x04, 0x00, fci), 0x9000);
    std::vector<Bytes> paths;
    if (newer()) {
      for (uint8_t nn = 0x41; nn <= 0x80; ++nn) paths.push_back({0x50, 0x15, 0x45, nn});
    } else {
      ASSERT_EQ(files.select(SecureBuffer("\x44\x41", 2), 0x00, 0x00, fci), 0x9000);
      const Bytes f = bytesOf(fci);
      ASSERT_GE(f.size(), 9u);
      EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 9), (Bytes{0x82, 0x01, 0x01}));
      for (uint16_t id : fileIdsOf(readAll(static_cast<size_t>(f[4]) << 8 | f[5])))
        paths.push_back({0x50, 0x15, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
    }
    for (const Bytes& path : paths) {
      if (files.select(SecureBuffer(path.data(), path.size()), 0x08, 0x00, fci) != 0x9000) continue;
      const Bytes f = bytesOf(fci);
      const size_t at = newer() ? 7 : 6;
      ASSERT_GE(f.size(), at + 3);
      EXPECT_EQ(Bytes(f.begin() + at, f.begin() + at + 3), (Bytes{0x82, 0x01, 0x01}));
      size_t size = static_cast<size_t>(f[4]) << 8 | f[5];
      if (newer()) {
        SecureBuffer header;
        ASSERT_EQ(files.readBinary(0, 4, header), 0x9000);
        size = (static_cast<size_t>(header.at(2)) << 8 | header.at(3)) + 4;
      }
      const Bytes der = readAll(size);
      vyr::zph::base::Certificate certificate;
      size_t offset = 0;
      ASSERT_EQ(certificate.loadDer(SecureBuffer(der.data(), der.size()), offset), 0);
      EXPECT_TRUE(certificate.isValidNow());
      EXPECT_TRUE(certificate.hasKeyUsage(0x20));
      found.push_back(der);
    }
  }
  sd::uninstall();
  EXPECT_EQ(found,
            (std::vector<Bytes>{made().small->certificate.der(), made().medium->certificate.der(),
                                made().large->certificate.der()}));
}

TEST(CardMakerCertificates, CarryWhatTheUserAsked) {
  CardMaker maker(CardGeneration::Newer);
  CardUser user;
  user.commonName = "Expired Signer";
  user.email = "signer@example.test";
  user.keyEncipherment = false;
  user.notBeforeOffset = -2 * 86400;
  user.notAfterOffset = -60;
  user.ocspUrl = "http://127.0.0.1:9/ocsp";
  user.bits = 1536;
  const CardEntry& e = maker.addUser(user);
  X509* cert = e.certificate.cert.get();
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(maker.ca().cert.get())), 1);
  EXPECT_LT(X509_cmp_current_time(X509_get0_notAfter(cert)), 0);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), 1536);
  EXPECT_EQ(X509_get_key_usage(cert) & KU_KEY_ENCIPHERMENT, 0u);
  STACK_OF(OPENSSL_STRING)* ocsp = X509_get1_ocsp(cert);
  ASSERT_EQ(sk_OPENSSL_STRING_num(ocsp), 1);
  EXPECT_STREQ(sk_OPENSSL_STRING_value(ocsp, 0), "http://127.0.0.1:9/ocsp");
  X509_email_free(ocsp);
  STACK_OF(OPENSSL_STRING)* emails = X509_get1_email(cert);
  ASSERT_EQ(sk_OPENSSL_STRING_num(emails), 1);
  EXPECT_STREQ(sk_OPENSSL_STRING_value(emails, 0), "signer@example.test");
  X509_email_free(emails);
  EXPECT_EQ(e.fileId, 0x4541);

  CardUser second;
  second.keyReference = 0x83;
  EXPECT_EQ(maker.addUser(second).fileId, 0x4542);
  const unsigned usage = X509_get_key_usage(maker.entries().back().certificate.cert.get());
  EXPECT_NE(usage & KU_KEY_ENCIPHERMENT, 0u);
  EXPECT_THROW(maker.addUser(second), std::invalid_argument);  // its reference again
  CardUser odd;
  odd.bits = 1000;
  odd.keyReference = 0x90;
  EXPECT_THROW(maker.addUser(odd), std::invalid_argument);
}

// --- Security environment and decipher ---------------------------------------------------

TEST_P(CardOs, ManageSecurityEnvironment) {
  auto c = card();
  const Bytes otherForm = newer() ? mseOlder(kRef1024) : mseNewer(kRef1024);
  const struct {
    const char* what;
    Bytes command;
    Bytes reply;
  } cases[] = {
      {"known reference", mse(generation(), kRef1024), kOk},
      {"the other known reference", mse(generation(), kRef2048), kOk},
      {"unknown reference", mse(generation(), 0x00), {0x6A, 0x88}},
      {"unknown reference 84", mse(generation(), 0x84), {0x6A, 0x88}},
      {"the other generation's form", otherForm, {0x6A, 0x86}},
      {"another tag",
       {0x00, 0x22, static_cast<uint8_t>(newer() ? 0x41 : 0x01), 0xB8, 0x03, 0x80, 0x01, kRef1024},
       {0x6A, 0x80}},
  };
  for (const auto& k : cases) EXPECT_EQ(c->command(k.command), k.reply) << k.what;
}

TEST_P(CardOs, DecipherAnswersTheBlockOrThePlaintext) {
  const Bytes secret = textBytes("the key of the vault, thirty-two");
  // Extended for every size but 128: Lc 00 00 C1 and 00 01 01 for 1536 and 2048 bits.
  for (const CardEntry* entry : {made().small, made().medium, made().large}) {
    auto c = readyCard(entry->user.keyReference);
    const Bytes block = encryptFor(entry->certificate.key, secret);
    const Bytes command = decipher(block);
    EXPECT_EQ(command.size(), block.size() == 128 ? 135u : block.size() + 10);
    const Bytes reply = c->command(command);
    ASSERT_EQ(statusOf(reply), kOk) << entry->user.bits;
    const Bytes data = dataOf(reply);
    if (newer()) {
      EXPECT_EQ(data, secret);
    } else {
      ASSERT_EQ(data.size(), block.size());
      EXPECT_EQ(Bytes(data.begin(), data.begin() + 2), (Bytes{0x00, 0x02}));
      EXPECT_EQ(Bytes(data.end() - static_cast<long>(secret.size()), data.end()), secret);
      EXPECT_EQ(data[data.size() - secret.size() - 1], 0x00);
    }
  }
}

TEST_P(CardOs, DecipherRefusals) {
  const Bytes secret = textBytes("abc");
  const Bytes block = encryptFor(made().small->certificate.key, secret);
  {
    auto c = card();
    EXPECT_EQ(c->command(mse(generation(), kRef1024)), kOk);
    EXPECT_EQ(c->command(decipher(block)), (Bytes{0x69, 0x82})) << "no PIN";
    EXPECT_EQ(c->command(verify("0000")), kTries2);
    EXPECT_EQ(c->command(decipher(block)), (Bytes{0x69, 0x82})) << "a wrong PIN";
  }
  {
    auto c = readyCard(kRef1024);
    EXPECT_EQ(c->command(mse(generation(), 0x01)), (Bytes{0x6A, 0x88}));
    EXPECT_EQ(c->command(decipher(block)), (Bytes{0x69, 0x85})) << "the failed MSE chose none";
  }
  auto c = readyCard(kRef1024);
  Bytes indicator = decipher(block);
  indicator[5] = 0x01;
  const Bytes large = encryptFor(made().large->certificate.key, secret);
  const Bytes oneShort =
      Bytes{0x00, 0x2A, 0x80, 0x86, 0x80, 0x00} + Bytes(block.begin(), block.end() - 1) + Bytes{0};
  Bytes badLc = decipher(large);
  badLc[6] = 0x02;  // Lc 0x0102: one more byte than sent
  const struct {
    const char* what;
    Bytes command;
    Bytes reply;
  } cases[] = {
      {"padding indicator 01", indicator, {0x6A, 0x80}},
      {"a 2048-bit block for the 1024-bit key", decipher(large), {0x67, 0x00}},
      {"a block one byte short", oneShort, {0x67, 0x00}},
      {"extended Lc longer than the data", badLc, {0x67, 0x00}},
      {"a cryptogram above the modulus", decipher(Bytes(128, 0xFF)), {0x6A, 0x80}},
      {"another operation", {0x00, 0x2A, 0x9E, 0x9A, 0x01, 0x00}, {0x6A, 0x86}},
      {"still deciphers", decipher(block), newer() ? secret + kOk : Bytes{}},
  };
  for (const auto& k : cases) {
    const Bytes reply = c->command(k.command);
    if (k.reply.empty())
      EXPECT_EQ(statusOf(reply), kOk) << k.what;
    else
      EXPECT_EQ(reply, k.reply) << k.what;
  }
}

TEST_P(CardOs, ABlockThatIsNotPkcs1Padding) {
  auto c = readyCard(kRef1024);
  // A whole block of the key's size, block type 01 (a signature's), not 02.
  Bytes plain(128, 0xFF);
  plain[0] = 0x00;
  plain[1] = 0x01;
  plain[100] = 0x00;
  const Bytes reply = c->command(decipher(encryptFor(made().small->certificate.key, plain, false)));
  if (newer())
    EXPECT_EQ(reply, (Bytes{0x6A, 0x80}));
  else
    EXPECT_EQ(reply, plain + kOk);
}

TEST_P(CardOs, ShortRepliesComeInChunksExtendedOnesWhole) {
  CardDescription d = made().maker->description();
  d.chunk = 64;
  auto c = card(d);
  EXPECT_EQ(c->command(verify(kPin)), kOk);
  const Bytes padded(100, 0x5A);  // the newer card's plaintext is longer than a chunk too
  for (const CardEntry* entry : {made().small, made().medium, made().large}) {
    EXPECT_EQ(c->command(mse(generation(), entry->user.keyReference)), kOk);
    const Bytes reply = c->command(decipher(encryptFor(entry->certificate.key, padded)));
    const size_t whole = newer() ? padded.size() : static_cast<size_t>(entry->user.bits / 8);
    if (entry->user.bits == 1024) {
      ASSERT_EQ(reply.size(), 66u);
      EXPECT_EQ(statusOf(reply), (Bytes{0x61, static_cast<uint8_t>(whole - 64)}));
      const Bytes rest = c->command({0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(whole - 64)});
      EXPECT_EQ(statusOf(rest), kOk);
      EXPECT_EQ(rest.size(), whole - 64 + 2);
    } else {
      EXPECT_EQ(reply.size(), whole + 2);
      EXPECT_EQ(statusOf(reply), kOk);
    }
  }
}

// --- The in-process reader double --------------------------------------------------------

TEST(CardInReaderDouble, AnswersThroughTheHandler) {
  namespace sd = zph::platform::scard_double;
  sd::install();
  auto card = std::make_unique<CardSimulator>(madeCard(CardGeneration::Newer).maker->description());
  card->powerOn();
  sd::plugReader(u"Double Reader 0");
  sd::insertCard(u"Double Reader 0", card->atr(), SCARD_PROTOCOL_T1, card->handler());
  {
    vyr::zph::base::Context context;
    vyr::zph::auth::TokenScHelper helper(&context);
    vyr::zph::auth::ReaderPcsc reader(u"Double Reader 0");
    vyr::zph::base::SecureBuffer reply;
    EXPECT_EQ(helper.transmit(&reader, kGetVersion.data(), 5, reply), 0x9000);
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply.at(1), 0x03);
    EXPECT_EQ(helper.transmitStatus(&reader, verify("0").data(), 6), 0x63C2);
  }
  sd::uninstall();
  EXPECT_EQ(card->pinTriesLeft(), 2);
}

// --- Descriptions ------------------------------------------------------------------------

TEST(CardDescriptionText, ReadsBackWhatItWrites) {
  const CardDescription d = madeCard(CardGeneration::Older).maker->description();
  CardDescription back;
  std::string error;
  ASSERT_TRUE(CardDescription::parse(d.text(), back, error)) << error;
  EXPECT_EQ(back.text(), d.text());
  EXPECT_EQ(back.generation, CardGeneration::Older);
  EXPECT_EQ(back.pin, textBytes(kPin));
  ASSERT_EQ(back.keys.size(), 3u);
  EXPECT_EQ(back.keys[2].reference, kRef2048);
  EXPECT_EQ(back.keys[2].der, d.keys[2].der);
  EXPECT_EQ(back.files.size(), d.files.size());
}

TEST(CardDescriptionFiles, KeysAndContentsFromFilesBesideTheDescription) {
  char folder[] = "/tmp/zph-cards-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  // Gone however the test ends.
  struct Removed {
    std::string dir;
    ~Removed() { std::filesystem::remove_all(dir); }
  } removed{dir};
  const MadeCard& made = madeCard(CardGeneration::Newer);
  zph::test::writeFile(dir + "/user.key", made.small->certificate.keyPem());
  const Bytes der = made.small->certificate.der();
  zph::test::writeFile(dir + "/user.der", std::string(der.begin(), der.end()));
  zph::test::writeFile(dir + "/not-a-key.pem", made.small->certificate.pem());
  zph::test::writeFile(dir + "/card.card",
                       "atr 3B 00\ngeneration newer\npin 0000 tries 5\nkey 82 pem user.key\n"
                       "df 3F00\ndf 3F00/5015\nef 3F00/5015/4541 file user.der\n");
  CardDescription d;
  std::string error;
  ASSERT_TRUE(CardDescription::load(dir + "/card.card", d, error)) << error;
  EXPECT_EQ(d.files.back().content, der);
  EXPECT_EQ(d.pinTries, 5);
  CardSimulator card(d);
  card.powerOn();
  EXPECT_EQ(card.command(verify("0000")), kOk);
  EXPECT_EQ(card.command(mseNewer(0x82)), kOk);
  EXPECT_EQ(card.command(decipher(encryptFor(made.small->certificate.key, textBytes("ok")))),
            textBytes("ok") + kOk);

  const struct {
    const char* text;
    const char* error;
  } failures[] = {
      {"atr 3B\nkey 82 pem missing.key\n", "line 2: cannot read the key file missing.key"},
      {"atr 3B\n\nkey 82 pem not-a-key.pem\n", "line 3: no RSA private key in not-a-key.pem"},
      {"atr 3B\nef 3F00/4541 file none.der\n",
       "line 2: cannot read the file of an elementary file: none.der"},
  };
  for (const auto& f : failures) {
    zph::test::writeFile(dir + "/bad.card", f.text);
    EXPECT_FALSE(CardDescription::load(dir + "/bad.card", d, error)) << f.text;
    EXPECT_EQ(error, f.error);
  }
}

}  // namespace
