// The CardOS token cases on the card simulator, both in the in-process reader double and in the
// virtual reader of the real pcscd, the token reaching the card through ReaderPcsc. Reader-side
// faults (a command the reader loses) and file control information the simulator does not make
// stay with the scripted card in the unit tests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "CardOsFixture.h"
#include "SimulatorSlots.h"
#include "auth/Readers/ReaderPcsc.h"
#include "auth/Smartcard/CardOs/CardOSShim.h"
#include "auth/Smartcard/CardOs/TokenScPkiCardOs53.h"
#include "auth/Smartcard/CardOs/TokenScPkiSiemensCardOs.h"
#include "unit/CaseName.h"

namespace cardos_test {
namespace {

using vyr::zph::auth::CardOSShim;
using vyr::zph::auth::ITokenScPki;
using vyr::zph::auth::TokenScPkiCardOs53;
using vyr::zph::auth::TokenScPkiSiemensCardOs;
using vyr::zph::base::Context;
using vyr::zph::base::SecureBuffer;

const Bytes kGetVersion{0x00, 0xCA, 0x01, 0x82, 0x00};
const Bytes kVerify{0x00, 0x20, 0x00, 0x01};
const Bytes kChange{0x00, 0x24, 0x00, 0x01};
const Bytes kOlderMse{0x00, 0x22, 0x01, 0xB8, 0x03, 0x83, 0x01};
const Bytes kNewerMse{0x00, 0x22, 0x41, 0xB8, 0x03, 0x84, 0x01};
const Bytes kDecipher{0x00, 0x2A, 0x80, 0x86};

const auto kSlots = ::testing::Values(SlotKind::Simulator, SlotKind::Pcscd);

std::string generationName(bool newer) { return newer ? "Newer" : "Older"; }

std::vector<int> mseReferences(const std::vector<Bytes>& sent, bool newer) {
  std::vector<int> references;
  for (const Bytes& apdu : commandsStartingWith(sent, newer ? kNewerMse : kOlderMse))
    references.push_back(apdu[7]);
  return references;
}

// A case parameter P on each slot of the simulator.
template <class P>
class OnSimulator : public CardOsTest,
                    public ::testing::WithParamInterface<std::tuple<SlotKind, P>> {
 protected:
  void SetUp() override {
    CardOsTest::SetUp();
    slot_.reset();  // the scripted card's double goes before another slot comes
    slot_ = simulatorSlot(std::get<0>(this->GetParam()));
  }
  const P& param() const { return std::get<1>(this->GetParam()); }
};

template <class P>
std::string slotAnd(const std::tuple<SlotKind, P>& param, const std::string& rest) {
  return std::string(slotName(std::get<0>(param))) + rest;
}

// One generation's own cases, on each slot.
class EachSlot : public CardOsTest, public ::testing::WithParamInterface<SlotKind> {
 protected:
  void SetUp() override {
    CardOsTest::SetUp();
    slot_.reset();
    slot_ = simulatorSlot(GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Slots, EachSlot, kSlots,
                         [](const auto& info) { return std::string(slotName(info.param)); });

TEST_P(EachSlot, TheTransactionCheckSeesOneLeftOpen) {
  // The check the cases below rely on, shown failing: another holder keeps its transaction.
  slot_->insert(olderCard());
  const std::u16string name = slot_->readerName();
  vyr::zph::auth::ReaderPcsc reader(name.c_str());
  ASSERT_EQ(reader.beginTransaction(), 0);
  EXPECT_EQ(slot_->openTransactions(), 1);
  reader.endTransaction();
  EXPECT_EQ(slot_->openTransactions(), 0);
}

// Generations: false the older card, true the newer.
class BothCards : public OnSimulator<bool> {
 protected:
  bool newer() const { return param(); }
  CardSpec card(int bits = 1024) { return newer() ? newerCard(bits) : olderCard(bits); }
  uint8_t keyReference() const { return newer() ? 0x05 : 0x82; }
};

INSTANTIATE_TEST_SUITE_P(Slots, BothCards, ::testing::Combine(kSlots, ::testing::Bool()),
                         [](const auto& info) {
                           return slotAnd(info.param, generationName(std::get<1>(info.param)));
                         });

// The class choice from GET DATA as each generation answers it.
struct ChoiceCase {
  const char* name;
  bool newerCard;
  Bytes versionReply;  // empty: the generation's own
  bool newerClass;
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ClassChoice : public OnSimulator<ChoiceCase> {};

TEST_P(ClassChoice, TheVersionQueryPicksTheCardClass) {
  const ChoiceCase& c = param();
  CardSpec card = c.newerCard ? newerCard() : olderCard();
  card.versionReply = c.versionReply;
  slot_->insert(card);
  CardOSShim shim(&context_);
  ITokenScPki* token = shim.getToken();
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(dynamic_cast<TokenScPkiCardOs53*>(token) != nullptr, c.newerClass);
  EXPECT_EQ(dynamic_cast<TokenScPkiSiemensCardOs*>(token) != nullptr, !c.newerClass);
  EXPECT_EQ(slot_->sent(), std::vector<Bytes>{kGetVersion});
  EXPECT_EQ(slot_->openTransactions(), 0);
  // The chosen class opens the card's envelope.
  SecureBuffer envelope = envelopeFor(context_, cardKey(1024), Bytes(20, 2));
  SecureBuffer data;
  shim.unwrap(u"1234", envelope, data);
  EXPECT_EQ(bytesOf(data), Bytes(20, 2));
  EXPECT_EQ(commandsStartingWith(slot_->sent(), kGetVersion).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, ClassChoice,
    ::testing::Combine(
        kSlots, ::testing::Values(ChoiceCase{"older 6A88", false, {}, false},
                                  ChoiceCase{"older C9 02", false, {0xC9, 0x02, 0x90, 0x00}, false},
                                  ChoiceCase{"newer C9 03", true, {}, true})),
    [](const auto& info) {
      return slotAnd(info.param, zph::test::caseName(std::get<1>(info.param).name));
    });

TEST_P(BothCards, KeyReferenceOrderAsksTheCardNothing) {
  slot_->insert(card());
  SecureBuffer order;
  TokenScPkiSiemensCardOs(&context_).keyReferenceOrder(0x82, order);
  ASSERT_EQ(order.size(), 257u);
  EXPECT_EQ(Bytes(order.data(), order.data() + 4), (Bytes{0x82, 0x85, 0x82, 0x00}));
  EXPECT_TRUE(slot_->sent().empty());
}

TEST_P(BothCards, UnwrapRecordsTheKeyReferenceAndTheReader) {
  CardSpec spec = card();
  slot_->insert(spec);
  SecureBuffer envelope = envelopeFor(context_, cardKey(1024), Bytes(20, 5));
  ASSERT_EQ(le32(envelope, 20), 0u);
  SecureBuffer data;
  CardOSShim(&context_).unwrap(u"1234", envelope, data);
  EXPECT_EQ(bytesOf(data), Bytes(20, 5));
  EXPECT_EQ(le32(envelope, 20), keyReference());
  EXPECT_EQ(context_.getReaderName(), slot_->readerName());
  if (newer())
    EXPECT_EQ(mseReferences(slot_->sent(), true), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  else
    EXPECT_EQ(mseReferences(slot_->sent(), false), (std::vector<int>{0x00, 0x85, 0x82}));
  EXPECT_EQ(slot_->openTransactions(), 0);
}

TEST_P(BothCards, WrapThenUnwrapRoundTrip) {
  slot_->insert(card());
  const Bytes plain(20, 0xA5);
  SecureBuffer envelope = buffer(Bytes{9, 9});
  if (newer()) {
    // The newer card class seals nothing: it says so and leaves the buffer.
    const Raised raised =
        raisedBy([&] { TokenScPkiCardOs53(&context_).wrap(u"1234", buffer(plain), envelope); });
    EXPECT_EQ(raised.code, 9511u);
    EXPECT_EQ(bytesOf(envelope), (Bytes{9, 9}));
    EXPECT_TRUE(slot_->sent().empty());
    return;
  }
  TokenScPkiSiemensCardOs(&context_).wrap(u"1234", buffer(plain), envelope);
  ASSERT_EQ(envelope.size(), 155u);
  EXPECT_EQ(le32(envelope, 20), 0u);
  EXPECT_EQ(slot_->openTransactions(), 0);
  SecureBuffer data;
  TokenScPkiSiemensCardOs(&context_).unwrap(u"1234", envelope, data);
  EXPECT_EQ(bytesOf(data), plain);
  EXPECT_EQ(le32(envelope, 20), 0x82u);
  // The recorded reference is tried first the next time.
  const size_t before = slot_->sent().size();
  TokenScPkiSiemensCardOs(&context_).unwrap(u"1234", envelope, data);
  const std::vector<Bytes> all = slot_->sent();
  EXPECT_EQ(
      mseReferences(std::vector<Bytes>(all.begin() + static_cast<long>(before), all.end()), false),
      std::vector<int>{0x82});
  EXPECT_EQ(bytesOf(data), plain);
}

// The helper's two envelope sizes, the larger one a 2048-bit key's extended DECIPHER.
struct EnvelopeCase {
  const char* name;
  int bits;
  size_t dataLength;
  size_t envelopeLength;
};

class EnvelopeSizes : public OnSimulator<std::tuple<bool, EnvelopeCase>> {};

TEST_P(EnvelopeSizes, OpenOnTheCardInTheirDecipherForm) {
  const bool newer = std::get<0>(param());
  const EnvelopeCase& c = std::get<1>(param());
  slot_->insert(newer ? newerCard(c.bits) : olderCard(c.bits));
  Bytes plain(c.dataLength);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + 1);
  SecureBuffer envelope = envelopeFor(context_, cardKey(c.bits), plain);
  ASSERT_EQ(envelope.size(), c.envelopeLength);
  SecureBuffer data;
  CardOSShim(&context_).unwrap(u"1234", envelope, data);
  EXPECT_EQ(bytesOf(data), plain);
  EXPECT_EQ(le32(envelope, 20), newer ? 0x05u : 0x82u);
  EXPECT_EQ(context_.getReaderName(), slot_->readerName());
  const std::vector<Bytes> deciphers = commandsStartingWith(slot_->sent(), kDecipher);
  ASSERT_FALSE(deciphers.empty());
  for (const Bytes& apdu : deciphers) {
    if (c.bits == 1024) {
      ASSERT_EQ(apdu.size(), 6u + 128u + 1u);
      EXPECT_EQ(Bytes(apdu.begin() + 4, apdu.begin() + 6), (Bytes{0x81, 0x00}));
    } else {
      // Extended: 00, Lc 01 01, the padding indicator, the block and Le 00 00.
      ASSERT_EQ(apdu.size(), 266u);
      EXPECT_EQ(Bytes(apdu.begin() + 4, apdu.begin() + 8), (Bytes{0x00, 0x01, 0x01, 0x00}));
      EXPECT_EQ(Bytes(apdu.end() - 2, apdu.end()), (Bytes{0x00, 0x00}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Slots, EnvelopeSizes,
    ::testing::Combine(kSlots, ::testing::Combine(::testing::Bool(),
                                                  ::testing::Values(EnvelopeCase{"155 bytes 1024 "
                                                                                 "bits",
                                                                                 1024, 20, 155},
                                                                    EnvelopeCase{"539 bytes 2048 "
                                                                                 "bits",
                                                                                 2048, 300, 539}))),
    [](const auto& info) {
      const auto& inner = std::get<1>(info.param);
      return slotAnd(info.param, generationName(std::get<0>(inner)) +
                                     zph::test::caseName(std::get<1>(inner).name));
    });

TEST_P(BothCards, WrongPinIsAnUnwrapFailureNestingInvalidPin) {
  slot_->insert(card());
  ASSERT_EQ(slot_->pinTriesLeft(), 3);
  SecureBuffer envelope = envelopeFor(context_, cardKey(1024), Bytes(20, 1));
  SecureBuffer data = buffer(Bytes{7});
  CardOSShim shim(&context_);
  const Raised raised = raisedBy([&] { shim.unwrap(u"9999", envelope, data); });
  EXPECT_EQ(raised.code, 9512u);
  EXPECT_EQ(raised.message, "Smartcard PKI unwrap operation failed");
  EXPECT_EQ(raised.nestedCodes, std::vector<uint32_t>{9501u});
  EXPECT_EQ(bytesOf(data), Bytes{7});
  EXPECT_EQ(le32(envelope, 20), 0u);
  EXPECT_EQ(slot_->pinTriesLeft(), 2);
  EXPECT_TRUE(commandsStartingWith(slot_->sent(), kDecipher).empty());
  EXPECT_EQ(slot_->openTransactions(), 0);
}

TEST_P(BothCards, BlockedPinIsAnUnwrapFailureNestingPinBlocked) {
  slot_->insert(card());
  SecureBuffer envelope = envelopeFor(context_, cardKey(1024), Bytes(20, 1));
  SecureBuffer data;
  for (int i = 0; i < 3; ++i) {
    CardOSShim shim(&context_);
    EXPECT_EQ(raisedBy([&] { shim.unwrap(u"9999", envelope, data); }).nestedCodes,
              std::vector<uint32_t>{9501u});
  }
  EXPECT_EQ(slot_->pinTriesLeft(), 0);
  CardOSShim shim(&context_);
  const Raised raised = raisedBy([&] { shim.unwrap(u"1234", envelope, data); });
  EXPECT_EQ(raised.code, 9512u);
  EXPECT_EQ(raised.nestedCodes, std::vector<uint32_t>{9507u});
  EXPECT_TRUE(data.isEmpty());
  EXPECT_EQ(slot_->openTransactions(), 0);
}

// PIN lengths: a PIN travels in one short command.
struct PinLengthCase {
  const char* name;
  bool change;
  size_t oldLength;
  size_t newLength;
  uint32_t code;                 // 0: succeeds
  std::vector<uint32_t> nested;  // of the raised exception
  int lc;                        // of the PIN command sent; -1: none sent
};
void PrintTo(const PinLengthCase& c, std::ostream* os) { *os << c.name; }

class PinLengths : public OnSimulator<std::tuple<bool, PinLengthCase>> {};

TEST_P(PinLengths, RefusedOrSentWithTheirLength) {
  const bool newer = std::get<0>(param());
  const PinLengthCase& c = std::get<1>(param());
  CardSpec spec = newer ? newerCard() : olderCard();
  spec.pin = Bytes(c.oldLength, 'a');
  slot_->insert(spec);
  const std::u16string oldPin(c.oldLength, u'a');
  const std::u16string newPin(c.newLength, u'b');
  SecureBuffer der;
  const Raised raised = raisedBy([&] {
    CardOSShim shim(&context_);
    if (c.change)
      shim.changePin(oldPin.c_str(), newPin.c_str());
    else
      shim.getCertificate(oldPin.c_str(), der);
  });
  EXPECT_EQ(raised.code, c.code) << raised.message;
  EXPECT_EQ(raised.nestedCodes, c.nested);
  const std::vector<Bytes> commands =
      commandsStartingWith(slot_->sent(), c.change ? kChange : kVerify);
  if (c.lc < 0) {
    EXPECT_TRUE(commands.empty());
  } else {
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0][4], c.lc);
    EXPECT_EQ(commands[0].size(), 5u + static_cast<size_t>(c.lc));
  }
  EXPECT_EQ(slot_->openTransactions(), 0);
  // The card holds the PIN the outcome says: the new one after a change, else the old one.
  const std::u16string held = c.change && c.code == 0 ? newPin : oldPin;
  if (held.size() >= 1 && held.size() <= 255) {
    SecureBuffer again;
    const Raised check =
        raisedBy([&] { CardOSShim(&context_).getCertificate(held.c_str(), again); });
    EXPECT_EQ(check.code, 0u) << check.message;
    EXPECT_FALSE(again.isEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Slots, PinLengths,
    ::testing::Combine(
        kSlots,
        ::testing::Combine(
            ::testing::Bool(),
            ::testing::Values(PinLengthCase{"verify 255", false, 255, 0, 0, {}, 0xFF},
                              PinLengthCase{"verify 256", false, 256, 0, 9501, {}, -1},
                              PinLengthCase{"change 100 and 155", true, 100, 155, 0, {}, 0xFF},
                              PinLengthCase{"change 100 and 156", true, 100, 156, 9500, {9510}, -1},
                              // Sent whole; the card will not take an empty PIN (6A80).
                              PinLengthCase{
                                  "change 255 and none", true, 255, 0, 9500, {9503}, 0xFF}))),
    [](const auto& info) {
      const auto& inner = std::get<1>(info.param);
      return slotAnd(info.param, generationName(std::get<0>(inner)) +
                                     zph::test::caseName(std::get<1>(inner).name));
    });

TEST_P(EachSlot, NewerTriesEveryKeyFromZero) {
  // Key 0x01 deciphers, but not to this payload's padding; 0x05 opens it.
  CardSpec spec = newerCard();
  spec.keys[0x01] = cardKey(1024, 1);
  slot_->insert(spec);
  SecureBuffer envelope = envelopeFor(context_, cardKey(1024), Bytes(20, 8));
  envelope.at(20) = 0x05;  // a stored reference changes nothing on this card
  SecureBuffer data;
  TokenScPkiCardOs53(&context_).unwrap(u"1234", envelope, data);
  EXPECT_EQ(bytesOf(data), Bytes(20, 8));
  EXPECT_EQ(le32(envelope, 20), 0x05u);
  EXPECT_EQ(mseReferences(slot_->sent(), true), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(commandsStartingWith(slot_->sent(), kDecipher).size(), 2u);
  EXPECT_EQ(slot_->openTransactions(), 0);
}

TEST_P(EachSlot, NewerRefuses192ByteChunks) {
  slot_->insert(newerCard(1536));
  SecureBuffer envelope = envelopeFor(context_, cardKey(1536), Bytes(20, 8));
  SecureBuffer data;
  const Raised raised =
      raisedBy([&] { TokenScPkiCardOs53(&context_).unwrap(u"1234", envelope, data); });
  EXPECT_EQ(raised.code, 9512u);
  EXPECT_EQ(raised.nestedCodes, std::vector<uint32_t>{9508u});
  EXPECT_TRUE(commandsStartingWith(slot_->sent(), kDecipher).empty());
  EXPECT_EQ(slot_->openTransactions(), 0);
}

TEST_P(EachSlot, OlderSendsOtherChunkSizesExtended) {
  slot_->insert(olderCard(1536));
  SecureBuffer envelope;
  TokenScPkiSiemensCardOs(&context_).wrap(u"1234", buffer(Bytes(200, 6)), envelope);
  SecureBuffer data;
  TokenScPkiSiemensCardOs(&context_).unwrap(u"1234", envelope, data);
  EXPECT_EQ(bytesOf(data), Bytes(200, 6));
  const std::vector<Bytes> deciphers = commandsStartingWith(slot_->sent(), kDecipher);
  ASSERT_EQ(deciphers.size(), 2u);
  for (const Bytes& apdu : deciphers) {
    ASSERT_EQ(apdu.size(), 8u + 192u + 2u);
    EXPECT_EQ(Bytes(apdu.begin() + 4, apdu.begin() + 8), (Bytes{0x00, 0x00, 0xC1, 0x00}));
  }
}

// The older card's certificate directory walk: entries whose certificate is not for key
// encipherment now are passed over.
struct WalkCase {
  const char* name;
  std::vector<CertSpec> certificates;  // one directory entry and file each, in order
  int usable;                          // index of the one found; -1: none
};
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class CertificateWalk : public OnSimulator<WalkCase> {};

TEST_P(CertificateWalk, FindsTheFirstUsableCertificate) {
  const WalkCase& c = param();
  CardSpec card = olderCard();
  card.files.clear();
  Bytes directory;
  std::vector<Bytes> ders;
  for (size_t i = 0; i < c.certificates.size(); ++i) {
    const uint16_t id = static_cast<uint16_t>(0x4331 + i);
    const Bytes entry = directoryEntry(id);
    directory.insert(directory.end(), entry.begin(), entry.end());
    ders.push_back(certificateDer(c.certificates[i]));
    card.files.push_back(CardFile{id, ders.back(), {}});
  }
  directory.insert(directory.end(), {0x00, 0x00});
  card.files.push_back(CardFile{0x4441, directory, {}});
  slot_->insert(card);

  SecureBuffer der = buffer(Bytes{1});
  const Raised raised =
      raisedBy([&] { TokenScPkiSiemensCardOs(&context_).getCertificate(u"1234", der); });
  if (c.usable < 0) {
    EXPECT_EQ(raised.code, 9414u);
    EXPECT_EQ(raised.message, "Certificate not found");
    EXPECT_EQ(bytesOf(der), Bytes{1});
  } else {
    EXPECT_EQ(raised.code, 0u) << raised.message;
    EXPECT_EQ(bytesOf(der), ders[static_cast<size_t>(c.usable)]);
  }
  EXPECT_EQ(slot_->openTransactions(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, CertificateWalk,
    ::testing::Combine(kSlots, ::testing::Values(WalkCase{"expired then signature only",
                                                          {{cardKey(1024), 0x20, true},
                                                           {cardKey(1024), 0x80, false}},
                                                          -1},
                                                 WalkCase{"expired signature only then good",
                                                          {{cardKey(1024), 0x20, true},
                                                           {cardKey(1024), 0x80, false},
                                                           {cardKey(1024), 0xA0, false}},
                                                          2})),
    [](const auto& info) {
      return slotAnd(info.param, zph::test::caseName(std::get<1>(info.param).name));
    });

TEST_P(BothCards, GetCertificateLeavesItsOutputWhenNoFileLoads) {
  CardSpec spec = card();
  if (newer()) {
    spec.files.clear();
  } else {
    // The directory points to a file the card does not have.
    spec.files.erase(spec.files.begin() + 1);
  }
  slot_->insert(spec);
  SecureBuffer der = buffer(Bytes{1, 2});
  const Raised raised = raisedBy([&] { CardOSShim(&context_).getCertificate(u"1234", der); });
  // The newer card class finds nothing without complaint; the older one's walk ends in 9414.
  EXPECT_EQ(raised.code, newer() ? 0u : 9414u) << raised.message;
  EXPECT_EQ(bytesOf(der), (Bytes{1, 2}));
  EXPECT_EQ(slot_->openTransactions(), 0);
}

// Every operation ends its transaction, on failure too.
struct FailingOperation {
  const char* name;
  std::function<void(CardSpec&)> spoil;
  std::function<void(ITokenScPki&, Context&)> run;
};
void PrintTo(const FailingOperation& c, std::ostream* os) { *os << c.name; }

class TransactionsEnd : public OnSimulator<std::tuple<bool, FailingOperation>> {};

TEST_P(TransactionsEnd, OnEveryFailure) {
  const bool newer = std::get<0>(param());
  const FailingOperation& c = std::get<1>(param());
  CardSpec spec = newer ? newerCard() : olderCard();
  c.spoil(spec);
  slot_->insert(spec);
  // The token and its reader stay while the transaction is checked.
  CardOSShim shim(&context_);
  const Raised raised = raisedBy([&] { c.run(shim, context_); });
  EXPECT_NE(raised.code, 0u) << "the operation was to fail";
  EXPECT_EQ(slot_->openTransactions(), 0);
}

void noChange(CardSpec&) {}
void wrongPin(CardSpec& spec) { spec.pin = pinBytes("5555"); }
void noKeys(CardSpec& spec) { spec.keys.clear(); }
void noFiles(CardSpec& spec) { spec.files.clear(); }

INSTANTIATE_TEST_SUITE_P(
    Slots, TransactionsEnd,
    ::testing::Combine(
        kSlots,
        ::testing::Combine(
            ::testing::Bool(),
            ::testing::Values(FailingOperation{"wrap wrong PIN", wrongPin,
                                               [](ITokenScPki& t, Context&) {
                                                 SecureBuffer e;
                                                 t.wrap(u"1234", buffer(Bytes(20, 1)), e);
                                               }},
                              FailingOperation{"unwrap wrong PIN", wrongPin,
                                               [](ITokenScPki& t, Context& ctx) {
                                                 SecureBuffer e =
                                                     envelopeFor(ctx, cardKey(1024), Bytes(20, 1));
                                                 SecureBuffer d;
                                                 t.unwrap(u"1234", e, d);
                                               }},
                              FailingOperation{"unwrap no key opens", noKeys,
                                               [](ITokenScPki& t, Context& ctx) {
                                                 SecureBuffer e =
                                                     envelopeFor(ctx, cardKey(1024), Bytes(20, 1));
                                                 SecureBuffer d;
                                                 t.unwrap(u"1234", e, d);
                                               }},
                              FailingOperation{"getCertificate wrong PIN", wrongPin,
                                               [](ITokenScPki& t, Context&) {
                                                 SecureBuffer d;
                                                 t.getCertificate(u"1234", d);
                                               }},
                              FailingOperation{
                                  "changePin wrong PIN", wrongPin,
                                  [](ITokenScPki& t, Context&) { t.changePin(u"1234", u"4321"); }},
                              FailingOperation{"changePin too long", noChange,
                                               [](ITokenScPki& t, Context&) {
                                                 t.changePin(u"1234",
                                                             std::u16string(300, u'1').c_str());
                                               }},
                              FailingOperation{"wrap without certificate", noFiles,
                                               [](ITokenScPki& t, Context&) {
                                                 SecureBuffer e;
                                                 t.wrap(u"1234", buffer(Bytes(20, 1)), e);
                                               }}))),
    [](const auto& info) {
      const auto& inner = std::get<1>(info.param);
      return slotAnd(info.param, generationName(std::get<0>(inner)) +
                                     zph::test::caseName(std::get<1>(inner).name));
    });

}  // namespace
}  // namespace cardos_test
