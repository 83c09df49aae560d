/*
 * Checks the CardOS 5.3 token class against a scripted card: wrapping, unwrapping, the search for
 * a certificate file and the trace output. The tests insert a card into a slot, run one operation
 * on the token and then compare the output buffer, the error with its nested codes and the
 * commands the slot recorded. Output buffers often start with marker bytes, which shows whether a
 * failed operation left them alone. The last fixture works with tracing switched on and searches
 * the trace file for expected lines and for the PIN.
 */
#include "auth/Smartcard/CardOs/TokenScPkiCardOs53.h"

#include <gtest/gtest.h>

#include "CardOsFixture.h"
#include "unit/CaseName.h"
#include "unit/trace/TraceFileAccess.h"
#include "unit/trace/TraceFixture.h"

namespace cardos_test {
namespace {

using vyr::zph::auth::TokenScPkiCardOs53;
using vyr::zph::base::SecureBuffer;

const Bytes kSelectApplication{0x00, 0xA4, 0x04, 0x00};
// Ends just before the key reference, which is therefore byte 7 of a matching command.
const Bytes kMse{0x00, 0x22, 0x41, 0xB8, 0x03, 0x84, 0x01};
const Bytes kDecipher{0x00, 0x2A, 0x80, 0x86};
const Bytes kReadBinary{0x00, 0xB0};

// Wrapping is refused on this generation before any command goes out, so the slot's record stays
// empty although a card is inserted.
TEST_F(CardOsTest, NewerWrapRaisesAndLeavesTheEnvelope) {
  slot_->insert(newerCard());
  SecureBuffer envelope = buffer(Bytes{9, 9, 9});
  const Raised raised = raisedBy(
      [&] { TokenScPkiCardOs53(&context_).wrap(u"1234", buffer(Bytes(20, 1)), envelope); });
  EXPECT_EQ(raised.code, 9511u);
  EXPECT_EQ(raised.name, "SmartcardEncryptionFailed");
  EXPECT_EQ(bytesOf(envelope), (Bytes{9, 9, 9}));
  EXPECT_TRUE(slot_->sent().empty());
}

// The envelope names reference 5, the one that opens it, yet the loop starts at 0 and stops at 5.
// The card refuses 0, 2, 3 and 4 when the key is selected, so only 1 and 5 get as far as a
// DECIPHER.
TEST_F(CardOsTest, NewerTriesEveryKeyFromZeroWhateverWasStored) {
  CardSpec card = newerCard();
  card.keys[0x01] = cardKey(1024, 1);  // deciphers, but not to this payload's padding
  slot_->insert(card);
  SecureBuffer envelope = envelopeFor(context_, cardKey(1024), Bytes(20, 8));
  // Offset 20 is the low byte of the stored key reference, a little-endian 32-bit field.
  envelope.at(20) = 0x05;
  SecureBuffer data;
  TokenScPkiCardOs53(&context_).unwrap(u"1234", envelope, data);
  EXPECT_EQ(bytesOf(data), Bytes(20, 8));
  EXPECT_EQ(le32(envelope, 20), 0x05u);
  std::vector<int> tried;
  for (const Bytes& apdu : commandsStartingWith(slot_->sent(), kMse)) tried.push_back(apdu[7]);
  EXPECT_EQ(tried, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(commandsStartingWith(slot_->sent(), kDecipher).size(), 2u);
  // The 5.3 unwrap does not select the application.
  EXPECT_TRUE(commandsStartingWith(slot_->sent(), kSelectApplication).empty());
  EXPECT_EQ(context_.getReaderName(), slot_->readerName());
}

// A 1536-bit key makes chunks of 192 bytes. The unwrap gives up on them without sending a
// DECIPHER, and the transaction must be closed on that path too.
TEST_F(CardOsTest, NewerRefuses192ByteChunks) {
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

// One token object serves both calls, so the second has to work with whatever reader state the
// first left behind.
TEST_F(CardOsTest, NewerKeepsItsReaderAcrossOperations) {
  slot_->insert(newerCard());
  TokenScPkiCardOs53 token(&context_);
  SecureBuffer der;
  token.getCertificate(u"1234", der);
  SecureBuffer envelope = envelopeFor(context_, cardKey(1024), Bytes(20, 8));
  SecureBuffer data;
  token.unwrap(u"1234", envelope, data);
  EXPECT_EQ(bytesOf(data), Bytes(20, 8));
  EXPECT_EQ(slot_->openTransactions(), 0);
}

// The certificate files 45 41 to 45 80: the first that loads is taken.
struct FileCase {
  const char* name;
  std::vector<CardFile> files;
  int found;  // index into files; -1: none, the output left as it was
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class NewerCertificateFiles : public CardOsTest, public ::testing::WithParamInterface<FileCase> {};

// Finding no certificate is not an error here: the code stays 0 and the marker byte in the output
// is what tells the caller's buffer was not written.
TEST_P(NewerCertificateFiles, FirstLoadingFileGivesTheCertificate) {
  const FileCase& c = GetParam();
  CardSpec card = newerCard();
  card.files = c.files;
  slot_->insert(card);
  SecureBuffer der = buffer(Bytes{1});
  const Raised raised =
      raisedBy([&] { TokenScPkiCardOs53(&context_).getCertificate(u"1234", der); });
  EXPECT_EQ(raised.code, 0u) << raised.message;
  const Bytes expected = c.found < 0 ? Bytes{1} : c.files[static_cast<size_t>(c.found)].content;
  EXPECT_EQ(bytesOf(der), expected);
  EXPECT_EQ(slot_->openTransactions(), 0);
}

Bytes goodDer() { return certificateDer(CertSpec{cardKey(1024)}); }
// Differs from goodDer() in its key, is expired, and has key usage 0x80 (digital signature)
// without 0x20 (key encipherment).
Bytes otherDer() { return certificateDer(CertSpec{cardKey(1024, 1), 0x80, true}); }
// Puts the 82 01 01 descriptor directly after the size, where the older generation has it,
// although the card is a newer one.
Bytes fciAt6(size_t size) {
  return Bytes{
      0x62, 0x09, 0x80, 0x02, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0x82,
      0x01, 0x01, 0x83, 0x02};
}
Bytes truncated(Bytes bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

// The first bad file is a complete SEQUENCE holding only a NULL, so its lengths agree but it is no
// certificate. With the descriptor at neither offset, 82 stands at index 8. In the reply that ends
// at 82, it stands at index 7 with nothing behind it. The file cut to 100 bytes has a header that
// claims more than can be read, and the search goes on to the next file.
INSTANTIATE_TEST_SUITE_P(
    Table, NewerCertificateFiles,
    ::testing::Values(
        FileCase{"none", {}, -1}, FileCase{"in 45 80 only", {CardFile{0x4580, goodDer(), {}}}, 0},
        FileCase{"neither time nor usage tested",
                 {CardFile{0x4541, otherDer(), {}}, CardFile{0x4542, goodDer(), {}}},
                 0},
        FileCase{"not DER is passed over",
                 {CardFile{0x4541, Bytes{0x30, 0x82, 0x00, 0x02, 0x05, 0x00}, {}},
                  CardFile{0x4542, goodDer(), {}}},
                 1},
        FileCase{
            "descriptor at offset 6", {CardFile{0x4543, goodDer(), fciAt6(goodDer().size())}}, 0},
        FileCase{"descriptor at neither offset",
                 {CardFile{0x4541, goodDer(),
                           Bytes{0x62, 0x08, 0x80, 0x02, 0x03, 0x00, 0x83, 0x02, 0x82, 0x01}}},
                 -1},
        FileCase{
            "reply ends at 82",
            {CardFile{0x4541, goodDer(), Bytes{0x62, 0x05, 0x80, 0x02, 0x03, 0x00, 0x00, 0x82}}},
            -1},
        FileCase{"reply ends before 6",
                 {CardFile{0x4541, goodDer(), Bytes{0x62, 0x02, 0x80, 0x02}}},
                 -1},
        FileCase{"header of three bytes", {CardFile{0x4541, truncated(goodDer(), 3), {}}}, -1},
        FileCase{"file shorter than its header says",
                 {CardFile{0x4541, truncated(goodDer(), 100), {}}, CardFile{0x4542, goodDer(), {}}},
                 1}),
    [](const ::testing::TestParamInfo<FileCase>& info) {
      return zph::test::caseName(info.param.name);
    });

// The file really holds 0x8000 bytes, so only the length claimed in its header can stop the read.
// 0x7FFC plus the four header bytes is the first total above 0x7FFF.
TEST_F(CardOsTest, NewerCertificateAbove7FFFIsNotRead) {
  CardSpec card = newerCard();
  Bytes der = card.files[0].content;
  der[2] = 0x7F;  // the header claims 0x7FFC bytes: 0x8000 with the header
  der[3] = 0xFC;
  der.resize(0x8000, 0x00);
  card.files[0].content = der;
  slot_->insert(card);
  SecureBuffer out = buffer(Bytes{1});
  TokenScPkiCardOs53(&context_).getCertificate(u"1234", out);
  EXPECT_EQ(bytesOf(out), Bytes{1});
  // The four header bytes only.
  EXPECT_EQ(commandsStartingWith(slot_->sent(), kReadBinary),
            std::vector<Bytes>{(Bytes{0x00, 0xB0, 0x00, 0x00, 0x04})});
}

}  // namespace
}  // namespace cardos_test

namespace cardos_test {
namespace {

// The 5.3 unwrap's own trace lines; the PIN is never among the traced bytes.
class CardOs53Trace : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    enable_tracing();
    slot_ = doubleSlot();
  }
  void TearDown() override {
    // The slot goes before the base fixture is torn down, the reverse of the order in SetUp.
    slot_.reset();
    TraceFixture::TearDown();
  }
  std::unique_ptr<CardSlot> slot_;
};

// The card holds one key, at reference 1, so the two kinds of failure can be told apart: the other
// references fail when the key is selected, reference 1 only when it deciphers. The loop runs to
// 255 before the unwrap raises.
TEST_F(CardOs53Trace, KeyLoopTracesEachKeyThatFails) {
  CardSpec card;
  card.newer = true;
  card.pin = pinBytes("8361");
  card.keys[0x01] = cardKey(1024);  // deciphers nothing of chunks no key sealed
  slot_->insert(card);
  // A well-formed envelope whose chunk is no key's ciphertext.
  SecureBuffer envelope = buffer(Bytes(128 + 27, 0x00));
  // Five little-endian 32-bit fields, among them the chunk size of 128 and the payload length of
  // 32. The stored key reference at offset 20 stays 0, and the chunk starts at 24.
  const uint32_t header[] = {1, 128, 1, 11, 32};
  for (size_t i = 0; i < 5; ++i)
    for (size_t b = 0; b < 4; ++b)
      envelope.at(i * 4 + b) = static_cast<uint8_t>(header[i] >> (8 * b));
  // The chunk begins with 0x18, which keeps it below a 1024-bit modulus, whose top bit is set. The
  // RSA operation therefore runs and it is the result that does not fit.
  for (size_t i = 24; i < 24 + 128; ++i) envelope.at(i) = static_cast<uint8_t>(i);
  vyr::zph::base::Context context;
  SecureBuffer data;
  const Raised raised =
      raisedBy([&] { TokenScPkiCardOs53(&context).unwrap(u"8361", envelope, data); });
  EXPECT_EQ(raised.code, 9512u);
  EXPECT_EQ(raised.nestedCodes, std::vector<uint32_t>{9506u});

  const std::string trace = trace_file();
  // Trace text is UTF-16LE, so the search compares encoded bytes.
  auto has = [&trace](const std::u16string& text) {
    return trace.find(zph::test::utf16leBytes(text)) != std::string::npos;
  };
  EXPECT_TRUE(has(u"verify pin.\n"));
  EXPECT_TRUE(has(u"decrypt envelope.\n"));
  EXPECT_TRUE(has(u"failed sw = 0x6a88.\n"));
  EXPECT_TRUE(has(u"set_mse failed i = 0.\n"));
  EXPECT_TRUE(has(u"set_mse failed i = 255.\n"));
  // Selecting reference 1 succeeds, so its failure may show up only in the decrypt line below.
  EXPECT_FALSE(has(u"set_mse failed i = 1.\n"));
  EXPECT_TRUE(has(u"decrypt_cryptogram failed i = 1.\n"));
  EXPECT_TRUE(has(u"vyr::zph::auth::TokenScPkiCardOs53::decrypt_envelope"));
  // Each form that renditions() gives for the PIN has to be absent, not only its plain digits.
  for (const std::string& r : renditions(pinBytes("8361")))
    EXPECT_EQ(trace.find(r), std::string::npos);
}

}  // namespace
}  // namespace cardos_test
