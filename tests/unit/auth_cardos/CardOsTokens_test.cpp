// What both card generations do alike, through the token the factory makes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CardOsFixture.h"
#include "auth/Smartcard/CardOs/CardOSShim.h"
#include "auth/Smartcard/CardOs/TokenScPkiCardOs53.h"
#include "auth/Smartcard/CardOs/TokenScPkiSiemensCardOs.h"
#include "unit/CaseName.h"

namespace cardos_test {
namespace {

using vyr::zph::auth::CardOSShim;
using vyr::zph::base::SecureBuffer;

// Command headers without the length byte, so a search by prefix finds the command whatever its
// body.
const Bytes kVerify{0x00, 0x20, 0x00, 0x01};
const Bytes kChange{0x00, 0x24, 0x00, 0x01};
const Bytes kDecipher{0x00, 0x2A, 0x80, 0x86};

std::string generationName(bool newer) { return newer ? "Newer" : "Older"; }

// Runs a test once per card generation; the parameter is true for the 5.3 card. card() gives a
// spec that a test may still change before inserting it.
class BothCards : public CardOsTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool newer() const { return GetParam(); }
  CardSpec card(int bits = 1024) { return newer() ? newerCard(bits) : olderCard(bits); }
  uint8_t keyReference() const { return newer() ? 0x05 : 0x82; }
};

INSTANTIATE_TEST_SUITE_P(Generations, BothCards, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return generationName(info.param);
                         });

TEST_P(BothCards, WrongPinIsAnUnwrapFailureNestingInvalidPin) {
  slot_->insert(card());
  SecureBuffer envelope = envelopeFor(context_, cardKey(1024), Bytes(20, 1));
  // A byte placed in the output beforehand shows that a failed unwrap leaves the caller's buffer
  // as it was. The envelope's word at offset 20 likewise stays 0, since no key opened it.
  SecureBuffer data = buffer(Bytes{7});
  CardOSShim shim(&context_);
  const Raised raised = raisedBy([&] { shim.unwrap(u"9999", envelope, data); });
  EXPECT_EQ(raised.code, 9512u);
  EXPECT_EQ(raised.message, "Smartcard PKI unwrap operation failed");
  EXPECT_EQ(raised.nestedCodes, std::vector<uint32_t>{9501u});
  EXPECT_EQ(bytesOf(data), Bytes{7});
  EXPECT_EQ(le32(envelope, 20), 0u);
  EXPECT_EQ(slot_->openTransactions(), 0);
}

TEST_P(BothCards, BlockedPinIsAnUnwrapFailureNestingPinBlocked) {
  slot_->insert(card());
  SecureBuffer envelope = envelopeFor(context_, cardKey(1024), Bytes(20, 1));
  SecureBuffer data;
  // Three wrong tries use the counter up; then even the right PIN is refused.
  for (int i = 0; i < 3; ++i) {
    // A new shim for each try: the counter belongs to the card, so it keeps running down across
    // shims.
    CardOSShim shim(&context_);
    EXPECT_EQ(raisedBy([&] { shim.unwrap(u"9999", envelope, data); }).nestedCodes,
              std::vector<uint32_t>{9501u});
  }
  CardOSShim shim(&context_);
  const Raised raised = raisedBy([&] { shim.unwrap(u"1234", envelope, data); });
  EXPECT_EQ(raised.code, 9512u);
  EXPECT_EQ(raised.nestedCodes, std::vector<uint32_t>{9507u});
  EXPECT_TRUE(data.isEmpty());
}

// Unlike unwrap, which wraps the PIN error in its own 9512, changePin lets 9501 through as the
// outer error with nothing nested.
TEST_P(BothCards, ChangePinWithTheWrongOldPinPassesInvalidPinOn) {
  slot_->insert(card());
  CardOSShim shim(&context_);
  const Raised raised = raisedBy([&] { shim.changePin(u"9999", u"4321"); });
  EXPECT_EQ(raised.code, 9501u);
  EXPECT_EQ(raised.name, "SmartcardInvalidPin");
  EXPECT_TRUE(raised.nestedCodes.empty());
  EXPECT_EQ(slot_->pin(), pinBytes("1234"));
  EXPECT_EQ(slot_->openTransactions(), 0);
}

// The smartcard helper's two envelope sizes open on both generations.
struct EnvelopeCase {
  const char* name;
  int bits;
  size_t dataLength;
  size_t envelopeLength;
};

// The first tuple element is the generation, true for the newer card; the second is the table row.
class EnvelopeSizes : public CardOsTest,
                      public ::testing::WithParamInterface<std::tuple<bool, EnvelopeCase>> {};

TEST_P(EnvelopeSizes, OpenOnTheCard) {
  const bool newer = std::get<0>(GetParam());
  const EnvelopeCase& c = std::get<1>(GetParam());
  slot_->insert(newer ? newerCard(c.bits) : olderCard(c.bits));
  Bytes plain(c.dataLength);
  // Multiplying by the odd 13 makes any 256 consecutive bytes distinct, so chunks joined in the
  // wrong order or repeated would show in the comparison.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + 1);
  SecureBuffer envelope = envelopeFor(context_, cardKey(c.bits), plain);
  ASSERT_EQ(envelope.size(), c.envelopeLength);
  SecureBuffer data;
  CardOSShim shim(&context_);
  shim.unwrap(u"1234", envelope, data);
  EXPECT_EQ(bytesOf(data), plain);
  EXPECT_EQ(le32(envelope, 20), newer ? 0x05u : 0x82u);
  // Unwrapping also records in the context which reader the card was found in.
  EXPECT_EQ(context_.getReaderName(), slot_->readerName());
}

// The expected lengths are 27 bytes plus the chunks: 20 bytes fit one 128-byte chunk, giving 155,
// and 300 bytes need two of 256, giving 539. With both generations this makes four tests, one of
// them named Older20Bytes1024Bits.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvelopeSizes,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(EnvelopeCase{"20 bytes 1024 bits", 1024, 20, 155},
                                         EnvelopeCase{"300 bytes 2048 bits", 2048, 300, 539})),
    [](const ::testing::TestParamInfo<std::tuple<bool, EnvelopeCase>>& info) {
      return generationName(std::get<0>(info.param)) +
             zph::test::caseName(std::get<1>(info.param).name);
    });

// The command body is one leading byte plus the chunk. For 128 bytes that is 129, or 0x81, which
// fits a one-byte length. For 256 bytes it is 257, which does not, so the extended form 00 01 01
// is used and the expected response length takes two bytes as well.
TEST_P(BothCards, DecipherFormFollowsTheChunkSize) {
  for (int bits : {1024, 2048}) {
    SCOPED_TRACE(bits);
    // Assigning alone would construct the new slot before destroying the old one, whose destructor
    // would then uninstall the double the new slot had just set up.
    slot_.reset();  // one double at a time
    slot_ = doubleSlot();
    slot_->insert(card(bits));
    SecureBuffer envelope = envelopeFor(context_, cardKey(bits), Bytes(20, 3));
    SecureBuffer data;
    CardOSShim(&context_).unwrap(u"1234", envelope, data);
    const std::vector<Bytes> deciphers = commandsStartingWith(slot_->sent(), kDecipher);
    ASSERT_EQ(deciphers.size(), 1u);
    const Bytes& apdu = deciphers[0];
    if (bits == 1024) {
      ASSERT_EQ(apdu.size(), 6u + 128u + 1u);
      EXPECT_EQ(Bytes(apdu.begin() + 4, apdu.begin() + 6), (Bytes{0x81, 0x00}));
      EXPECT_EQ(apdu.back(), 0x00);
    } else {
      ASSERT_EQ(apdu.size(), 8u + 256u + 2u);
      EXPECT_EQ(Bytes(apdu.begin() + 4, apdu.begin() + 8), (Bytes{0x00, 0x01, 0x01, 0x00}));
      EXPECT_EQ(Bytes(apdu.end() - 2, apdu.end()), (Bytes{0x00, 0x00}));
    }
  }
}

// PIN lengths: a PIN travels in one short command.
struct PinLengthCase {
  const char* name;
  // True runs changePin. False runs getCertificate, which verifies the old PIN, and newLength is
  // then unused.
  bool change;
  size_t oldLength;
  size_t newLength;
  uint32_t code;                 // 0: succeeds
  std::vector<uint32_t> nested;  // of the raised exception
  int lc;                        // of the PIN command sent; -1: none sent
};
void PrintTo(const PinLengthCase& c, std::ostream* os) { *os << c.name; }

class PinLengths : public CardOsTest,
                   public ::testing::WithParamInterface<std::tuple<bool, PinLengthCase>> {};

std::u16string repeated(char16_t c, size_t n) { return std::u16string(n, c); }

TEST_P(PinLengths, RefusedOrSentWithTheirLength) {
  const bool newer = std::get<0>(GetParam());
  const PinLengthCase& c = std::get<1>(GetParam());
  CardSpec spec = newer ? newerCard() : olderCard();
  // The card's PIN equals the old PIN passed in, so a refusal can come from the length alone and
  // not from a mismatch.
  spec.pin = Bytes(c.oldLength, 'a');
  slot_->insert(spec);
  const std::u16string oldPin = repeated(u'a', c.oldLength);
  const std::u16string newPin = repeated(u'b', c.newLength);
  CardOSShim shim(&context_);
  SecureBuffer der;
  const Raised raised = raisedBy([&] {
    if (c.change)
      shim.changePin(oldPin.c_str(), newPin.c_str());
    else
      shim.getCertificate(oldPin.c_str(), der);
  });
  EXPECT_EQ(raised.code, c.code) << raised.message;
  EXPECT_EQ(raised.nestedCodes, c.nested);
  const std::vector<Bytes> commands =
      commandsStartingWith(slot_->sent(), c.change ? kChange : kVerify);
  // Only the PIN command under test must be absent; the version query is in the log even when the
  // PIN is refused.
  if (c.lc < 0) {
    EXPECT_TRUE(commands.empty());
  } else {
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0][4], c.lc);
    // Four header bytes, the length byte and the PINs, with no response length at the end.
    EXPECT_EQ(commands[0].size(), 5u + static_cast<size_t>(c.lc));
  }
  if (c.change && c.code == 0) {
    EXPECT_EQ(slot_->pin(), Bytes(c.newLength, 'b'));
  }
  EXPECT_EQ(slot_->openTransactions(), 0);
}

// One length byte allows 255 bytes of PIN data, and a change sends both PINs together. So 100 and
// 155 just fit as 0xFF, while 100 and 156 make 256 and are refused with 9510 nested in 9500. A
// verify of 256 is refused as an invalid PIN, 9501, with nothing nested.
INSTANTIATE_TEST_SUITE_P(
    Table, PinLengths,
    ::testing::Combine(
        ::testing::Bool(),
        ::testing::Values(PinLengthCase{"verify 255", false, 255, 0, 0, {}, 0xFF},
                          PinLengthCase{"verify 256", false, 256, 0, 9501, {}, -1},
                          PinLengthCase{"change 100 and 155", true, 100, 155, 0, {}, 0xFF},
                          PinLengthCase{"change 100 and 156", true, 100, 156, 9500, {9510}, -1},
                          PinLengthCase{"change 255 and none", true, 255, 0, 0, {}, 0xFF})),
    [](const ::testing::TestParamInfo<std::tuple<bool, PinLengthCase>>& info) {
      return generationName(std::get<0>(info.param)) +
             zph::test::caseName(std::get<1>(info.param).name);
    });

TEST_P(BothCards, NewerRefusesAnOldPinOfMoreThan255) {
  // Only the 5.3 class checks each PIN on its own; the older one sees the sum first.
  CardSpec spec = card();
  // The card really has this 256-character PIN, so the refusal is about its length. With an empty
  // new PIN the sum is 256 too, which is what the older class objects to.
  spec.pin = Bytes(256, 'a');
  slot_->insert(spec);
  CardOSShim shim(&context_);
  const std::u16string oldPin = repeated(u'a', 256);
  const Raised raised = raisedBy([&] { shim.changePin(oldPin.c_str(), u""); });
  if (newer()) {
    EXPECT_EQ(raised.code, 9501u);
    EXPECT_TRUE(raised.nestedCodes.empty());
  } else {
    EXPECT_EQ(raised.code, 9500u);
    EXPECT_EQ(raised.nestedCodes, std::vector<uint32_t>{9510u});
  }
  EXPECT_TRUE(commandsStartingWith(slot_->sent(), kChange).empty());
}

TEST_P(BothCards, NewPinWithCharactersAboveOneByteIsRefusedBeforeAnyCommand) {
  slot_->insert(card());
  // The token is made directly and not through the shim, whose version query would already be in
  // the log. That is what allows the check for an empty log below.
  std::unique_ptr<vyr::zph::auth::ITokenScPki> token;
  if (newer())
    token = std::make_unique<vyr::zph::auth::TokenScPkiCardOs53>(&context_);
  else
    token = std::make_unique<vyr::zph::auth::TokenScPkiSiemensCardOs>(&context_);
  // U+0134 would reach the card as 0x34: a PIN the user never typed.
  const Raised raised = raisedBy([&] { token->changePin(u"1234", u"12\u0134"); });
  EXPECT_EQ(raised.code, 9500u);
  EXPECT_EQ(raised.message, "Smartcard PKI change PIN operation failed");
  EXPECT_EQ(raised.nestedCodes, std::vector<uint32_t>{9510u});
  EXPECT_TRUE(slot_->sent().empty());
  EXPECT_EQ(slot_->pin(), pinBytes("1234"));
}

// The characters are U+0131, U+0232, U+0333 and U+0434; their low bytes 31 32 33 34 spell "1234",
// the card's PIN. Verifying thus accepts what changePin refuses in a new PIN.
TEST_P(BothCards, VerifyingKeepsTheLowByteOfEachCharacter) {
  // Cards whose PIN was set that way still open.
  slot_->insert(card());
  SecureBuffer der;
  CardOSShim(&context_).getCertificate(u"\u0131\u0232\u0333\u0434", der);
  EXPECT_FALSE(der.isEmpty());
  const std::vector<Bytes> verifies = commandsStartingWith(slot_->sent(), kVerify);
  ASSERT_EQ(verifies.size(), 1u);
  EXPECT_EQ(verifies[0], (Bytes{0x00, 0x20, 0x00, 0x01, 0x04, '1', '2', '3', '4'}));
}

// Silent mode affects reading the certificate alone: a wrong PIN does no harm there because it is
// not sent. The log is checked before the unwrap, which does verify and so fails with 9501.
TEST_P(BothCards, SilentGetCertificateVerifiesNoPinButUnwrapDoes) {
  slot_->insert(card());
  context_.getSettings().silent = true;
  SecureBuffer der;
  CardOSShim(&context_).getCertificate(u"wrong", der);
  EXPECT_FALSE(der.isEmpty());
  EXPECT_TRUE(commandsStartingWith(slot_->sent(), kVerify).empty());

  SecureBuffer envelope = envelopeFor(context_, cardKey(1024), Bytes(20, 1));
  SecureBuffer data;
  EXPECT_EQ(raisedBy([&] { CardOSShim(&context_).unwrap(u"wrong", envelope, data); }).nestedCodes,
            std::vector<uint32_t>{9501u});
}

// Every operation ends its transaction, on failure too.
struct FailingOperation {
  const char* name;
  // Alters the card before it is inserted, so that the operation in run has a reason to fail.
  std::function<void(CardOsTest&, CardSpec&)> spoil;
  std::function<void(vyr::zph::auth::ITokenScPki&, vyr::zph::base::Context&)> run;
};
void PrintTo(const FailingOperation& c, std::ostream* os) { *os << c.name; }

class TransactionsEnd : public CardOsTest,
                        public ::testing::WithParamInterface<std::tuple<bool, FailingOperation>> {};

TEST_P(TransactionsEnd, OnEveryFailure) {
  const bool newer = std::get<0>(GetParam());
  const FailingOperation& c = std::get<1>(GetParam());
  CardSpec spec = newer ? newerCard() : olderCard();
  c.spoil(*this, spec);
  slot_->insert(spec);
  CardOSShim shim(&context_);
  const Raised raised = raisedBy([&] { c.run(shim, context_); });
  // raisedBy leaves the code at 0 when nothing is raised. Without this check an operation that
  // succeeded would pass as a tested failure.
  EXPECT_NE(raised.code, 0u) << "the operation was to fail";
  EXPECT_EQ(slot_->openTransactions(), 0);
}

void noChange(CardOsTest&, CardSpec&) {}
// The card's PIN is changed instead of the one passed in, so the operations can go on using
// "1234".
void wrongPin(CardOsTest&, CardSpec& spec) { spec.pin = pinBytes("5555"); }
// The certificate files stay in place, so the card can still be read but has no key to decipher
// with.
void noKeys(CardOsTest&, CardSpec& spec) { spec.keys.clear(); }
void noFiles(CardOsTest&, CardSpec& spec) { spec.files.clear(); }

// Eight failures on two generations make sixteen tests, with names such as OlderWrapWrongPIN.
INSTANTIATE_TEST_SUITE_P(
    Table, TransactionsEnd,
    ::testing::Combine(
        ::testing::Bool(),
        ::testing::Values(
            FailingOperation{"wrap wrong PIN", wrongPin,
                             [](vyr::zph::auth::ITokenScPki& t, vyr::zph::base::Context&) {
                               SecureBuffer e;
                               t.wrap(u"1234", buffer(Bytes(20, 1)), e);
                             }},
            FailingOperation{"unwrap wrong PIN", wrongPin,
                             [](vyr::zph::auth::ITokenScPki& t, vyr::zph::base::Context& ctx) {
                               SecureBuffer e = envelopeFor(ctx, cardKey(1024), Bytes(20, 1));
                               SecureBuffer d;
                               t.unwrap(u"1234", e, d);
                             }},
            FailingOperation{"unwrap no key opens", noKeys,
                             [](vyr::zph::auth::ITokenScPki& t, vyr::zph::base::Context& ctx) {
                               // The envelope is sealed in software with the cached key, so it is
                               // well formed; the card is what lacks the matching key.
                               SecureBuffer e = envelopeFor(ctx, cardKey(1024), Bytes(20, 1));
                               SecureBuffer d;
                               t.unwrap(u"1234", e, d);
                             }},
            FailingOperation{"unwrap bad envelope", noChange,
                             [](vyr::zph::auth::ITokenScPki& t, vyr::zph::base::Context&) {
                               // 27 zero bytes are exactly an envelope's header and closing bytes
                               // with no chunk between them, and the first word is 0 where
                               // envelopeFor writes 1.
                               SecureBuffer e = buffer(Bytes(27, 0));
                               SecureBuffer d;
                               t.unwrap(u"1234", e, d);
                             }},
            FailingOperation{"getCertificate wrong PIN", wrongPin,
                             [](vyr::zph::auth::ITokenScPki& t, vyr::zph::base::Context&) {
                               SecureBuffer d;
                               t.getCertificate(u"1234", d);
                             }},
            FailingOperation{"changePin wrong PIN", wrongPin,
                             [](vyr::zph::auth::ITokenScPki& t, vyr::zph::base::Context&) {
                               t.changePin(u"1234", u"4321");
                             }},
            FailingOperation{"changePin too long", noChange,
                             [](vyr::zph::auth::ITokenScPki& t, vyr::zph::base::Context&) {
                               // 300 characters exceed the 255 bytes a PIN command can carry. The
                               // temporary string lives until the call returns, so the pointer
                               // stays valid throughout.
                               t.changePin(u"1234", std::u16string(300, u'1').c_str());
                             }},
            FailingOperation{"wrap without certificate", noFiles,
                             [](vyr::zph::auth::ITokenScPki& t, vyr::zph::base::Context&) {
                               // With no files on the card there is no certificate to take the
                               // public key from, so wrapping fails although the PIN is right.
                               SecureBuffer e;
                               t.wrap(u"1234", buffer(Bytes(20, 1)), e);
                             }})),
    [](const ::testing::TestParamInfo<std::tuple<bool, FailingOperation>>& info) {
      return generationName(std::get<0>(info.param)) +
             zph::test::caseName(std::get<1>(info.param).name);
    });

}  // namespace
}  // namespace cardos_test
