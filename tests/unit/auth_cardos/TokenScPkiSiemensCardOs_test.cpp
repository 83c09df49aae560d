/*
 * Checks the token class for the older CardOS generation against a scripted card. The tests cover
 * the order in which key references are tried, wrapping and unwrapping with the reference recorded
 * in the envelope, and the way from the certificate directory to a usable certificate. Most of
 * them change a card spec, insert it into the slot, run one operation and then look at the result
 * and at the commands the slot recorded. In the card specs used here, files[0] is the directory
 * and files[1] the certificate, so edits by index depend on that order. Changes to a spec are made
 * before insert().
 */
#include "auth/Smartcard/CardOs/TokenScPkiSiemensCardOs.h"

#include <gtest/gtest.h>

#include <set>

#include "CardOsFixture.h"
#include "auth/Smartcard/TokenScHelper.h"
#include "unit/CaseName.h"

namespace cardos_test {
namespace {

using vyr::zph::auth::TokenScPkiSiemensCardOs;
using vyr::zph::base::SecureBuffer;

const Bytes kVerify{0x00, 0x20, 0x00, 0x01};
// The older form differs from 5.3 in its P1 of 01 and its tag 83. The key reference follows as
// byte 7.
const Bytes kMse{0x00, 0x22, 0x01, 0xB8, 0x03, 0x83, 0x01};
const Bytes kDecipher{0x00, 0x2A, 0x80, 0x86};
const Bytes kReadBinary{0x00, 0xB0};

// Keeps the order of sending, which is what the callers compare.
std::vector<int> mseReferences(const std::vector<Bytes>& sent) {
  std::vector<int> references;
  for (const Bytes& apdu : commandsStartingWith(sent, kMse)) references.push_back(apdu[7]);
  return references;
}

// The READ BINARY commands sent after the SELECT that ends with the given id bytes.
std::vector<Bytes> readsAfterSelecting(const std::vector<Bytes>& sent, const Bytes& idTail) {
  std::vector<Bytes> reads;
  bool inFile = false;
  for (const Bytes& apdu : sent) {
    if (apdu.size() > 2 && apdu[1] == 0xA4) {
      // The last byte of the SELECT is taken as Le and skipped: for a tail of 44 41, the command
      // has to end in 44 41 00. Any other SELECT ends the collection. Only commands are looked at,
      // so a SELECT the card refused counts as well.
      inFile = apdu.size() >= idTail.size() + 1 &&
               std::equal(idTail.begin(), idTail.end(), apdu.end() - 1 - idTail.size());
    } else if (inFile && apdu.size() > 2 && apdu[1] == 0xB0) {
      reads.push_back(apdu);
    }
  }
  return reads;
}

// size is the expected length of the whole list, start the bytes it must begin with.
struct OrderCase {
  const char* name;
  unsigned stored;
  size_t size;
  Bytes start;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class KeyReferenceOrder : public CardOsTest, public ::testing::WithParamInterface<OrderCase> {};

// A stored reference below 256 leads, followed by 0x85 and 0x82 and then the others. The usual two
// are not dropped when one of them is the stored one, so 0x85 gives 85 85 82 00 and 257 entries. A
// stored 300 fits no reference byte and is left out.
TEST_P(KeyReferenceOrder, StoredFirstThenTheUsualOnesThenTheRestAscending) {
  const OrderCase& c = GetParam();
  TokenScPkiSiemensCardOs token(&context_);
  // Filled beforehand to show that the list replaces old contents and is not appended to them.
  SecureBuffer order = buffer(Bytes{1, 2, 3});
  token.keyReferenceOrder(c.stored, order);
  const Bytes got = bytesOf(order);
  ASSERT_EQ(got.size(), c.size);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(c.start.size())), c.start);
  // Every reference once after the leading ones, ascending, none of them repeated.
  const size_t lead = c.stored < 256 ? 3 : 2;
  std::set<int> all(got.begin(), got.end());
  // 256 distinct values mean that no reference is missing. Together with the size, this leaves
  // room for a repeat only where the stored reference is one of the usual two.
  EXPECT_EQ(all.size(), 256u);
  EXPECT_TRUE(std::is_sorted(got.begin() + static_cast<long>(lead), got.end()));
  for (size_t i = lead; i < got.size(); ++i) {
    EXPECT_NE(got[i], 0x85);
    EXPECT_NE(got[i], 0x82);
    if (c.stored < 256) {
      EXPECT_NE(got[i], c.stored);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyReferenceOrder,
    ::testing::Values(OrderCase{"stored 0x10", 0x10, 256, {0x10, 0x85, 0x82, 0x00, 0x01}},
                      OrderCase{"stored 300", 300, 256, {0x85, 0x82, 0x00, 0x01}},
                      OrderCase{"stored 0", 0, 256, {0x00, 0x85, 0x82, 0x01, 0x02}},
                      OrderCase{"stored 0x85 twice", 0x85, 257, {0x85, 0x85, 0x82, 0x00}},
                      OrderCase{"stored 0x82 twice", 0x82, 257, {0x82, 0x85, 0x82, 0x00}},
                      OrderCase{"stored 255", 255, 256, {0xFF, 0x85, 0x82, 0x00}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) {
      return zph::test::caseName(info.param.name);
    });

// Wrapping seals with the certificate's key and leaves the reference at 0, since it does not know
// which card key matches. The first unwrap tries 0x00, 0x85 and 0x82, then writes 0x82 into the
// envelope it was given.
TEST_F(CardOsTest, OlderWrapThenUnwrapRecordsTheKeyThatOpened) {
  slot_->insert(olderCard());
  TokenScPkiSiemensCardOs token(&context_);
  const Bytes plain(20, 0xA5);
  SecureBuffer envelope = buffer(Bytes{9, 9});
  token.wrap(u"1234", buffer(plain), envelope);
  // 24 bytes of header fields, one 128-byte chunk and 3 more bytes.
  ASSERT_EQ(envelope.size(), 155u);
  EXPECT_EQ(le32(envelope, 0), 1u);
  EXPECT_EQ(le32(envelope, 4), 128u);
  EXPECT_EQ(le32(envelope, 8), 1u);
  EXPECT_EQ(le32(envelope, 12), 11u);
  EXPECT_EQ(le32(envelope, 16), 32u);
  EXPECT_EQ(le32(envelope, 20), 0u);
  EXPECT_EQ(slot_->openTransactions(), 0);

  SecureBuffer data;
  TokenScPkiSiemensCardOs(&context_).unwrap(u"1234", envelope, data);
  EXPECT_EQ(bytesOf(data), plain);
  EXPECT_EQ(le32(envelope, 20), 0x82u);
  EXPECT_EQ(mseReferences(slot_->sent()), (std::vector<int>{0x00, 0x85, 0x82}));
  EXPECT_EQ(context_.getReaderName(), slot_->readerName());

  // The recorded reference is tried first the next time.
  const size_t before = slot_->sent().size();
  TokenScPkiSiemensCardOs(&context_).unwrap(u"1234", envelope, data);
  const std::vector<Bytes> all = slot_->sent();
  EXPECT_EQ(mseReferences(std::vector<Bytes>(all.begin() + static_cast<long>(before), all.end())),
            std::vector<int>{0x82});
}

// The older card returns the whole RSA block with status 9000 and does not check the padding. A
// wrong key of the right size can therefore look like a success, and the token has to reject the
// result itself and go on to the next reference.
TEST_F(CardOsTest, OlderKeyThatDoesNotOpenThePayloadIsPassedOver) {
  CardSpec card = olderCard();
  card.keys[0x85] = cardKey(1024, 1);
  slot_->insert(card);
  SecureBuffer envelope = envelopeFor(context_, cardKey(1024), Bytes(20, 4));
  SecureBuffer data;
  TokenScPkiSiemensCardOs(&context_).unwrap(u"1234", envelope, data);
  EXPECT_EQ(bytesOf(data), Bytes(20, 4));
  EXPECT_EQ(le32(envelope, 20), 0x82u);
  // 0x85 deciphered too, to a payload whose header does not check.
  EXPECT_EQ(commandsStartingWith(slot_->sent(), kDecipher).size(), 2u);
}

// The wrong PIN shows as nested code 9501 under the general wrap error, and the caller's envelope
// keeps its old bytes.
TEST_F(CardOsTest, OlderWrapFailureNestsTheCauseAndLeavesTheEnvelope) {
  slot_->insert(olderCard());
  SecureBuffer envelope = buffer(Bytes{9, 9});
  const Raised raised = raisedBy(
      [&] { TokenScPkiSiemensCardOs(&context_).wrap(u"0000", buffer(Bytes(20, 1)), envelope); });
  EXPECT_EQ(raised.code, 9511u);
  EXPECT_EQ(raised.name, "SmartcardEncryptionFailed");
  EXPECT_EQ(raised.message, "Smartcard PKI wrap operation failed");
  EXPECT_EQ(raised.nestedCodes, std::vector<uint32_t>{9501u});
  EXPECT_EQ(bytesOf(envelope), (Bytes{9, 9}));
}

// The scripted card lets files be read without a verified PIN, so the certificate is available and
// the wrap can finish without a VERIFY.
TEST_F(CardOsTest, OlderSilentWrapVerifiesNoPin) {
  slot_->insert(olderCard());
  context_.getSettings().silent = true;
  SecureBuffer envelope;
  TokenScPkiSiemensCardOs(&context_).wrap(u"", buffer(Bytes(20, 1)), envelope);
  EXPECT_EQ(envelope.size(), 155u);
  EXPECT_TRUE(commandsStartingWith(slot_->sent(), kVerify).empty());
}

// 200 bytes do not fit into one 192-byte chunk, hence two DECIPHER commands. Each carries 193 data
// bytes, the chunk and its leading 00, which is 0xC1 in the extended length.
TEST_F(CardOsTest, OlderChunksOfOtherSizesGetTheirOwnExtendedLength) {
  slot_->insert(olderCard(1536));
  SecureBuffer envelope;
  TokenScPkiSiemensCardOs(&context_).wrap(u"1234", buffer(Bytes(200, 6)), envelope);
  SecureBuffer data;
  TokenScPkiSiemensCardOs(&context_).unwrap(u"1234", envelope, data);
  EXPECT_EQ(bytesOf(data), Bytes(200, 6));
  const std::vector<Bytes> deciphers = commandsStartingWith(slot_->sent(), kDecipher);
  ASSERT_EQ(deciphers.size(), 2u);
  for (const Bytes& apdu : deciphers) {
    // Four header bytes, three length bytes and the leading 00 make 8, then come the chunk and a
    // two-byte Le.
    ASSERT_EQ(apdu.size(), 8u + 192u + 2u);
    EXPECT_EQ(Bytes(apdu.begin() + 4, apdu.begin() + 8), (Bytes{0x00, 0x00, 0xC1, 0x00}));
  }
}

// A certificate directory walk: entries whose certificate is not for key encipherment now
// are passed over.
struct WalkCase {
  const char* name;
  std::vector<CertSpec> certificates;  // one directory entry and file each, in order
  int usable;                          // index of the one found; -1: none
};
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class CertificateWalk : public CardOsTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(CertificateWalk, FindsTheFirstUsableCertificate) {
  const WalkCase& c = GetParam();
  CardSpec card = olderCard();
  // The card answers a SELECT with the first file of that id, so the default files have to go
  // before new ones with the same ids are added.
  card.files.clear();
  Bytes directory;
  std::vector<Bytes> ders;
  for (size_t i = 0; i < c.certificates.size(); ++i) {
    // Ids count up from 43 31, which ties each directory entry to its own certificate file.
    const uint16_t id = static_cast<uint16_t>(0x4331 + i);
    const Bytes entry = directoryEntry(id);
    directory.insert(directory.end(), entry.begin(), entry.end());
    ders.push_back(certificateDer(c.certificates[i]));
    card.files.push_back(CardFile{id, ders.back(), {}});
  }
  // Two zero bytes follow the last entry, so the walk has to end there and not take them for
  // another entry.
  directory.insert(directory.end(), {0x00, 0x00});
  card.files.push_back(CardFile{0x4441, directory, {}});
  slot_->insert(card);

  SecureBuffer der = buffer(Bytes{1});
  const Raised raised =
      raisedBy([&] { TokenScPkiSiemensCardOs(&context_).getCertificate(u"1234", der); });
  // Unlike the 5.3 class, this one raises when no certificate is usable. The wrap depends on the
  // same search and nests its code.
  if (c.usable < 0) {
    EXPECT_EQ(raised.code, 9414u);
    EXPECT_EQ(raised.message, "Certificate not found");
    EXPECT_EQ(bytesOf(der), Bytes{1});
    SecureBuffer envelope;
    const Raised wrapRaised = raisedBy(
        [&] { TokenScPkiSiemensCardOs(&context_).wrap(u"1234", buffer(Bytes(20, 1)), envelope); });
    EXPECT_EQ(wrapRaised.code, 9511u);
    EXPECT_EQ(wrapRaised.nestedCodes, std::vector<uint32_t>{9414u});
  } else {
    EXPECT_EQ(raised.code, 0u) << raised.message;
    EXPECT_EQ(bytesOf(der), ders[static_cast<size_t>(c.usable)]);
  }
}

// Usage 0x20 is key encipherment, 0x80 digital signature and 0xA0 both; -1 stands for no key
// usage, which does not count as usable. In the last case both certificates would do, so index 0
// shows that the walk stops at the first.
INSTANTIATE_TEST_SUITE_P(
    Table, CertificateWalk,
    ::testing::Values(
        WalkCase{"expired then signature only",
                 {{cardKey(1024), 0x20, true}, {cardKey(1024), 0x80, false}},
                 -1},
        WalkCase{"expired signature only then good",
                 {{cardKey(1024), 0x20, true},
                  {cardKey(1024), 0x80, false},
                  {cardKey(1024), 0xA0, false}},
                 2},
        WalkCase{"no key usage", {{cardKey(1024), -1, false}}, -1},
        WalkCase{"first good", {{cardKey(1024), 0x20, false}, {cardKey(1024, 1), 0x20, false}}, 0}),
    [](const ::testing::TestParamInfo<WalkCase>& info) {
      return zph::test::caseName(info.param.name);
    });

TEST_F(CardOsTest, OlderDirectoryOfSizeC8IsReadInOnePiece) {
  CardSpec card = olderCard();
  Bytes& directory = card.files[0].content;
  // Zeros fill the directory up to 200 bytes, 0xC8, and the entry in front still has to be found.
  directory.resize(200, 0x00);
  slot_->insert(card);
  SecureBuffer der;
  TokenScPkiSiemensCardOs(&context_).getCertificate(u"1234", der);
  EXPECT_EQ(bytesOf(der), card.files[1].content);
  EXPECT_EQ(readsAfterSelecting(slot_->sent(), Bytes{0x44, 0x41}),
            std::vector<Bytes>{(Bytes{0x00, 0xB0, 0x00, 0x00, 0xC8})});
}

// The certificate is read up to the exact size from the SELECT reply, so the last piece asks only
// for the rest. A file of 700 bytes would take (700 + 253) / 254 = 3 reads of 254, 254 and 192
// bytes.
TEST_F(CardOsTest, OlderLongCertificateIsReadIn254BytePieces) {
  CardSpec card = olderCard(2048);
  slot_->insert(card);
  SecureBuffer der;
  TokenScPkiSiemensCardOs(&context_).getCertificate(u"1234", der);
  EXPECT_EQ(bytesOf(der), card.files[1].content);
  const size_t size = card.files[1].content.size();
  const std::vector<Bytes> reads =
      readsAfterSelecting(slot_->sent(), Bytes{0x50, 0x15, 0x43, 0x31});
  ASSERT_EQ(reads.size(), (size + 253) / 254);
  for (size_t i = 0; i < reads.size(); ++i) {
    const size_t offset = i * 254;
    EXPECT_EQ(reads[i],
              (Bytes{0x00, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                     static_cast<uint8_t>(std::min<size_t>(254, size - offset))}));
  }
}

class OlderDirectorySize : public CardOsTest, public ::testing::WithParamInterface<size_t> {};

// READ BINARY has 15 bits for the offset. For 0x7FFF bytes there are 130 reads, the last at 129 *
// 254 = 0x7FFE for a single byte. One byte more and the directory is refused on its stated size,
// before any read.
TEST_P(OlderDirectorySize, Above7FFFIsNotRead) {
  // READ BINARY offsets from 0x8000 on would name a short file id instead.
  CardSpec card = olderCard();
  card.files[0].content.resize(GetParam(), 0x00);
  slot_->insert(card);
  SecureBuffer der = buffer(Bytes{1});
  const Raised raised =
      raisedBy([&] { TokenScPkiSiemensCardOs(&context_).getCertificate(u"1234", der); });
  const std::vector<Bytes> reads = readsAfterSelecting(slot_->sent(), Bytes{0x44, 0x41});
  if (GetParam() > 0x7FFF) {
    EXPECT_EQ(raised.code, 9506u);
    EXPECT_EQ(raised.message, "Certificate list not found on Smartcard");
    EXPECT_TRUE(reads.empty());
    EXPECT_EQ(bytesOf(der), Bytes{1});
  } else {
    EXPECT_EQ(raised.code, 0u) << raised.message;
    EXPECT_EQ(bytesOf(der), card.files[1].content);
    ASSERT_EQ(reads.size(), (GetParam() + 253) / 254);
    EXPECT_EQ(reads.back(), (Bytes{0x00, 0xB0, 0x7F, 0xFE, 0x01}));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, OlderDirectorySize, ::testing::Values(0x7FFF, 0x8000, 0xFFFF),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return "Size" + std::to_string(info.param);
                         });

// The size in the SELECT reply is enough to pass the file over, although a good certificate stands
// at its start. The error is therefore the one for no certificate found, not the one for a missing
// directory.
TEST_F(CardOsTest, OlderCertificateFileAbove7FFFIsNotRead) {
  CardSpec card = olderCard();
  card.files[1].content.resize(0x8000, 0x00);  // a good certificate, then padding
  slot_->insert(card);
  SecureBuffer der;
  const Raised raised =
      raisedBy([&] { TokenScPkiSiemensCardOs(&context_).getCertificate(u"1234", der); });
  EXPECT_EQ(raised.code, 9414u);
  EXPECT_TRUE(readsAfterSelecting(slot_->sent(), Bytes{0x50, 0x15, 0x43, 0x31}).empty());
}

// code is the expected error; it differs by file because a directory that reads as empty fails in
// parsing, whereas a certificate file is passed over until none is left.
struct ShortFciCase {
  const char* name;
  bool directory;  // else the certificate file
  Bytes fci;
  uint32_t code;
};
void PrintTo(const ShortFciCase& c, std::ostream* os) { *os << c.name; }

class OlderShortFci : public CardOsTest, public ::testing::WithParamInterface<ShortFciCase> {};

TEST_P(OlderShortFci, TakesTheOtherFormBranch) {
  const ShortFciCase& c = GetParam();
  CardSpec card = olderCard();
  // Replaces only the SELECT reply. The file content stays good, so the short reply alone causes
  // the failure.
  card.files[c.directory ? 0 : 1].fci = c.fci;
  slot_->insert(card);
  SecureBuffer der = buffer(Bytes{1});
  const Raised raised =
      raisedBy([&] { TokenScPkiSiemensCardOs(&context_).getCertificate(u"1234", der); });
  EXPECT_EQ(raised.code, c.code) << raised.message;
  EXPECT_EQ(bytesOf(der), Bytes{1});
  EXPECT_EQ(slot_->openTransactions(), 0);
}

// A directory that shows no transparent file reads as empty, which does not parse (9200).
INSTANTIATE_TEST_SUITE_P(
    Table, OlderShortFci,
    ::testing::Values(
        ShortFciCase{
            "directory ends before offset 6", true, {0x62, 0x04, 0x80, 0x02, 0x00, 0x30}, 9200},
        ShortFciCase{
            "directory ends at 82", true, {0x62, 0x05, 0x80, 0x02, 0x00, 0x30, 0x82}, 9200},
        ShortFciCase{"directory 82 02 without 01",
                     true,
                     {0x62, 0x06, 0x80, 0x02, 0x00, 0x30, 0x82, 0x02},
                     9200},
        ShortFciCase{"directory without size", true, {0x62, 0x02}, 9200},
        ShortFciCase{
            "certificate ends at 82", false, {0x62, 0x05, 0x80, 0x02, 0x03, 0x00, 0x82}, 9414},
        ShortFciCase{"certificate four bytes", false, {0x62, 0x02, 0x80, 0x02}, 9414}),
    [](const ::testing::TestParamInfo<ShortFciCase>& info) {
      return zph::test::caseName(info.param.name);
    });

// The descriptor's length byte may be 02 as well as 01, as long as 01 follows it. The reply has a
// fixed 00 as the high size byte, so the directory must stay below 256 bytes.
TEST_F(CardOsTest, OlderDirectoryFciWith8202And01IsTransparent) {
  CardSpec card = olderCard();
  const size_t size = card.files[0].content.size();
  card.files[0].fci =
      Bytes{0x62, 0x07, 0x80, 0x02, 0x00, static_cast<uint8_t>(size), 0x82, 0x02, 0x01};
  slot_->insert(card);
  SecureBuffer der;
  TokenScPkiSiemensCardOs(&context_).getCertificate(u"1234", der);
  EXPECT_EQ(bytesOf(der), card.files[1].content);
}

TEST_F(CardOsTest, OlderLastChunkWantingLessThanWasOutEndsTheDecipher) {
  // Lengths that claim less payload than the first chunk gave: the last chunk wants a
  // negative count of bytes, which ends the decipher instead of wrapping round.
  slot_->insert(olderCard());
  TokenScPkiSiemensCardOs token(&context_);
  SecureBuffer der;
  token.getCertificate(u"1234", der);  // the PIN verified, the reader held
  // decipherChunks() is called directly here, so the PIN and the key have to be set up by hand:
  // the card answers 6982 without the one and 6985 without the other.
  ASSERT_EQ(token.setSecurityEnvironment(0x82), 0);
  const Bytes plain(20, 0x11);
  SecureBuffer envelope = envelopeFor(context_, cardKey(1024), plain);
  // The envelope's only chunk, taken from behind the 24 header bytes.
  Bytes twoChunks(envelope.data() + 24, envelope.data() + 24 + 128);
  twoChunks.insert(twoChunks.end(), twoChunks.begin(), twoChunks.end());
  SecureBuffer out;
  // With 100 given, the first 128-byte block yields 128 - 100 = 28 bytes. The claimed total is 20,
  // so the second chunk would want 20 - 28 = -8.
  EXPECT_EQ(token.decipherChunks(twoChunks.data(), 128, 2, 20, 100, out), 0);
  // The first chunk gave its last 28 bytes of the 32-byte payload; sized to 20.
  SecureBuffer payload;
  vyr::zph::auth::TokenScHelper(&context_).addPayloadHeader(buffer(plain), payload);
  // The payload is 32 bytes long and its last 28 start at offset 4. Cut to 20, that leaves offsets
  // 4 to 23.
  const Bytes expected(payload.data() + 4, payload.data() + 24);
  EXPECT_EQ(bytesOf(out), expected);
}

// A card class whose certificate cannot be read: wrap has no key to seal with.
class UnreadableCertificate : public TokenScPkiSiemensCardOs {
 public:
  using TokenScPkiSiemensCardOs::TokenScPkiSiemensCardOs;
  bool isCertificateReadable() override { return false; }
};

// The two operations treat the missing certificate differently: wrap raises and nests 9506,
// getCertificate returns without an error and leaves its output alone. Neither reads the
// directory.
TEST_F(CardOsTest, OlderWithoutReadableCertificateWrapsNothing) {
  slot_->insert(olderCard());
  SecureBuffer envelope = buffer(Bytes{9});
  const Raised raised = raisedBy(
      [&] { UnreadableCertificate(&context_).wrap(u"1234", buffer(Bytes(20, 1)), envelope); });
  EXPECT_EQ(raised.code, 9511u);
  EXPECT_EQ(raised.nestedCodes, std::vector<uint32_t>{9506u});
  EXPECT_EQ(bytesOf(envelope), Bytes{9});
  SecureBuffer der = buffer(Bytes{1});
  UnreadableCertificate(&context_).getCertificate(u"1234", der);
  EXPECT_EQ(bytesOf(der), Bytes{1});
  EXPECT_TRUE(readsAfterSelecting(slot_->sent(), Bytes{0x44, 0x41}).empty());
  EXPECT_EQ(slot_->openTransactions(), 0);
}

// The first header field is 1 in a valid envelope. Checking it comes before any card access, so a
// damaged envelope costs no PIN try and opens no transaction.
TEST_F(CardOsTest, OlderUnwrapOfABadEnvelopeAsksTheCardNothing) {
  slot_->insert(olderCard());
  SecureBuffer envelope = envelopeFor(context_, cardKey(1024), Bytes(20, 1));
  envelope.at(0) = 2;
  SecureBuffer data;
  const Raised raised =
      raisedBy([&] { TokenScPkiSiemensCardOs(&context_).unwrap(u"1234", envelope, data); });
  EXPECT_EQ(raised.code, 9512u);
  EXPECT_EQ(raised.nestedCodes, std::vector<uint32_t>{9409u});
  EXPECT_TRUE(slot_->sent().empty());
  EXPECT_EQ(slot_->openTransactions(), 0);
}

}  // namespace
}  // namespace cardos_test
