/*
 * Checks which token class a CardOSShim makes for the card in the reader and how it hands calls on
 * to that token. The tests put a scripted card into the fixture's slot before using a shim on the
 * fixture's context, then compare what the shim returns with the commands the slot recorded. A
 * table of version replies drives the choice of class. The remaining tests cover an empty reader
 * and a run of operations through one shim.
 */
#include "auth/Smartcard/CardOs/CardOSShim.h"

#include <gtest/gtest.h>

#include "CardOsFixture.h"
#include "auth/Smartcard/CardOs/TokenScPkiCardOs53.h"
#include "auth/Smartcard/CardOs/TokenScPkiSiemensCardOs.h"
#include "unit/CaseName.h"

namespace cardos_test {
namespace {

using vyr::zph::auth::CardOSShim;
using vyr::zph::auth::TokenScPkiCardOs53;
using vyr::zph::auth::TokenScPkiSiemensCardOs;
using vyr::zph::base::SecureBuffer;

// A complete GET DATA command. It also serves as a search prefix when the version queries in the
// log are counted.
const Bytes kGetVersion{0x00, 0xCA, 0x01, 0x82, 0x00};

// versionReply is the data followed by the two status bytes. It stays empty in the failing row,
// where the card is not asked.
struct ChoiceCase {
  const char* name;
  Bytes versionReply;
  bool commandFails;
  bool newer;
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class CardOSShimChoice : public CardOsTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(CardOSShimChoice, TheVersionQueryPicksTheCardClass) {
  const ChoiceCase& c = GetParam();
  CardSpec card = olderCard();
  card.versionReply = c.versionReply;
  slot_->insert(card);
  // Just the next command fails, which is the version query; the shim then falls back to the older
  // class instead of raising.
  if (c.commandFails) slot_->failNextCommand();

  CardOSShim shim(&context_);
  vyr::zph::auth::ITokenScPki* token = shim.getToken();
  ASSERT_NE(token, nullptr);
  // Both casts are checked, so a token of some third class would fail too.
  EXPECT_EQ(dynamic_cast<TokenScPkiCardOs53*>(token) != nullptr, c.newer);
  EXPECT_EQ(dynamic_cast<TokenScPkiSiemensCardOs*>(token) != nullptr, !c.newer);
  // A command the reader fails never reaches the card.
  EXPECT_EQ(slot_->sent(), c.commandFails ? std::vector<Bytes>{} : std::vector<Bytes>{kGetVersion});
  EXPECT_EQ(slot_->openTransactions(), 0);
  // Made once: the next operation asks no version again.
  EXPECT_EQ(shim.getToken(), token);
  EXPECT_EQ(slot_->sent().size(), c.commandFails ? 0u : 1u);
}

// The newer class needs status 90 00 and a second data byte of 3. C9 03 90 00 qualifies; C9 03 6A
// 88 has the wrong status, and 03 90 00 has one data byte.
INSTANTIATE_TEST_SUITE_P(
    Table, CardOSShimChoice,
    ::testing::Values(
        ChoiceCase{"second byte 3", {0xC9, 0x03, 0x90, 0x00}, false, true},
        ChoiceCase{"more bytes, second 3", {0x01, 0x03, 0x07, 0x90, 0x00}, false, true},
        ChoiceCase{"second byte 2", {0xC9, 0x02, 0x90, 0x00}, false, false},
        ChoiceCase{"6A88", {0x6A, 0x88}, false, false},
        ChoiceCase{"second byte 3 behind 6A88", {0xC9, 0x03, 0x6A, 0x88}, false, false},
        ChoiceCase{"one byte 3", {0x03, 0x90, 0x00}, false, false},
        ChoiceCase{"no data", {0x90, 0x00}, false, false},
        ChoiceCase{"failing command", {}, true, false}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) {
      return zph::test::caseName(info.param.name);
    });

TEST_F(CardOsTest, ShimPassesReaderFailuresOnUnwrapped) {
  // No card in the reader: the manager's own failure, not a token failure.
  CardOSShim shim(&context_);
  SecureBuffer data;
  const Raised raised = raisedBy([&] { shim.getCertificate(u"1234", data); });
  EXPECT_EQ(raised.code, 9705u);
  EXPECT_EQ(raised.name, "ReaderCardNotPresent");
  EXPECT_EQ(raised.message, "Card not found in reader");
  EXPECT_TRUE(data.isEmpty());
}

TEST_F(CardOsTest, ShimPassesEachCallToTheCardToken) {
  slot_->insert(olderCard());
  CardOSShim shim(&context_);
  EXPECT_EQ(shim.getType(), 2);
  EXPECT_EQ(shim.getVersion(), 1);
  SecureBuffer envelope;
  shim.wrap(u"1234", buffer(Bytes(20, 0x5A)), envelope);
  SecureBuffer data;
  shim.unwrap(u"1234", envelope, data);
  EXPECT_EQ(bytesOf(data), Bytes(20, 0x5A));
  // After unwrap, offset 20 of the envelope holds the reference of the key that opened it.
  EXPECT_EQ(le32(envelope, 20), 0x82u);
  EXPECT_TRUE(shim.changePin(u"1234", u"4321"));
  EXPECT_EQ(slot_->pin(), pinBytes("4321"));
  SecureBuffer der;
  // The PIN was changed above, so the new one is needed from here on.
  shim.getCertificate(u"4321", der);
  EXPECT_FALSE(der.isEmpty());
  EXPECT_EQ(commandsStartingWith(slot_->sent(), kGetVersion).size(), 1u);
}

}  // namespace
}  // namespace cardos_test
