#include "auth/Readers/ReaderPcsc.h"

#include <gtest/gtest.h>

#include "ReaderDoubleFixture.h"
#include "base/Exceptions.h"
#include "unit/CaseName.h"

namespace {

using namespace readers_test;
using vyr::zph::auth::ReaderPcsc;
using vyr::zph::base::SecureBuffer;

const std::u16string kReader = u"Double Reader 0";
const Bytes kSelect{0x00, 0xA4, 0x00, 0x00};
const Bytes kOk{0x90, 0x00};

class ReaderPcscTest : public ReaderDoubleTest {
 protected:
  void SetUp() override {
    ReaderDoubleTest::SetUp();
    sd::plugReader(kReader);
  }
};

TEST_F(ReaderPcscTest, NestedTransactionsConnectOnce) {
  cardAnswering(kReader, kOk);
  ReaderPcsc reader(kReader.c_str());
  EXPECT_EQ(reader.beginTransaction(), 0);
  EXPECT_EQ(reader.beginTransaction(), 2);
  EXPECT_EQ(reader.transmitStatus(kSelect.data(), 4), 0x9000);
  reader.endTransaction();
  EXPECT_EQ(sd::counts(kReader).disconnects, 0);
  EXPECT_EQ(sd::counts(kReader).transactionsEnded, 0);
  reader.endTransaction();
  const sd::Counts counts = sd::counts(kReader);
  EXPECT_EQ(counts.connects, 1);
  EXPECT_EQ(counts.transactionsBegun, 1);
  EXPECT_EQ(counts.transactionsEnded, 1);
  EXPECT_EQ(counts.disconnects, 1);
}

TEST_F(ReaderPcscTest, TransmitOutsideATransactionStaysConnected) {
  cardAnswering(kReader, kOk);
  ReaderPcsc reader(kReader.c_str());
  reader.transmitStatus(kSelect.data(), 4);
  reader.transmitStatus(kSelect.data(), 4);
  EXPECT_EQ(sd::counts(kReader).connects, 1);
  EXPECT_EQ(sd::counts(kReader).disconnects, 0);
}

struct PadCase {
  const char* what;
  DWORD protocol;
  Bytes apdu;
  Bytes sent;
};

class ReaderPcscPadding : public ReaderPcscTest, public ::testing::WithParamInterface<PadCase> {};

TEST_P(ReaderPcscPadding, SendsTheApduTheProtocolNeeds) {
  const PadCase& c = GetParam();
  cardAnswering(kReader, kOk, c.protocol);
  ReaderPcsc reader(kReader.c_str());
  reader.transmitStatus(c.apdu.data(), static_cast<unsigned>(c.apdu.size()));
  EXPECT_EQ(sd::sentApdus(kReader), std::vector<Bytes>{c.sent});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderPcscPadding,
    ::testing::Values(
        PadCase{"four bytes on T1", SCARD_PROTOCOL_T1, kSelect, {0x00, 0xA4, 0x00, 0x00, 0x00}},
        PadCase{"four bytes on T0", SCARD_PROTOCOL_T0, kSelect, kSelect},
        PadCase{"five bytes on T1",
                SCARD_PROTOCOL_T1,
                {0x00, 0xB0, 0x00, 0x00, 0x10},
                {0x00, 0xB0, 0x00, 0x00, 0x10}}),
    [](const auto& info) { return zph::test::caseName(info.param.what); });

struct ReplyCase {
  const char* what;
  Bytes reply;
  unsigned capacity;
  Bytes returned;
};

class ReaderPcscReplies : public ReaderPcscTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReaderPcscReplies, CopiesUpToTheCapacity) {
  const ReplyCase& c = GetParam();
  cardAnswering(kReader, c.reply);
  ReaderPcsc reader(kReader.c_str());
  Bytes out(c.capacity + 4, 0xEE);
  const unsigned n = reader.transmit(kSelect.data(), 4, out.data(), c.capacity);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.returned);
  // The caller's area is zeroed beyond the reply, and nothing past the capacity is touched.
  for (unsigned i = n; i < c.capacity; ++i) EXPECT_EQ(out[i], 0) << i;
  for (unsigned i = c.capacity; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderPcscReplies,
    ::testing::Values(
        ReplyCase{"status word alone", {0x90, 0x00}, 256, {0x90, 0x00}},
        ReplyCase{"data and status", {0x41, 0x42, 0x90, 0x00}, 256, {0x41, 0x42, 0x90, 0x00}},
        ReplyCase{"cut to capacity", {1, 2, 3, 4, 5, 6, 0x90, 0x00}, 4, {1, 2, 3, 4}},
        ReplyCase{"capacity above the reply area", Bytes(1100, 0x33), 2000, Bytes(1024, 0x33)}),
    [](const auto& info) { return zph::test::caseName(info.param.what); });

TEST_F(ReaderPcscTest, TransmitStatusReadsTheStatusWord) {
  cardAnswering(kReader, {0x6A, 0x82});
  ReaderPcsc reader(kReader.c_str());
  EXPECT_EQ(reader.transmitStatus(kSelect.data(), 4), 0x6A82);
}

TEST_F(ReaderPcscTest, ShortOrLongRepliesAreNotAStatus) {
  for (const Bytes& reply : {Bytes{0x90}, Bytes{0x41, 0x90, 0x00}}) {
    cardAnswering(kReader, reply);
    ReaderPcsc reader(kReader.c_str());
    EXPECT_EQ(raisedBy([&] { reader.transmitStatus(kSelect.data(), 4); }),
              (Raised{"ReaderCommsError", 9702, "Reader not found"}));
  }
}

TEST_F(ReaderPcscTest, ResetByAnotherApplicationBetweenCommandsReconnects) {
  cardAnswering(kReader, kOk);
  ReaderPcsc reader(kReader.c_str());
  EXPECT_EQ(reader.transmitStatus(kSelect.data(), 4), 0x9000);
  sd::resetCard(kReader);
  EXPECT_EQ(reader.transmitStatus(kSelect.data(), 4), 0x9000);
  EXPECT_EQ(sd::counts(kReader).reconnects, 1);
  EXPECT_EQ(sd::counts(kReader).connects, 1);
}

TEST_F(ReaderPcscTest, ResetInsideATransactionIsMendedAtItsEnd) {
  cardAnswering(kReader, kOk);
  ReaderPcsc reader(kReader.c_str());
  reader.beginTransaction();
  sd::resetCard(kReader);
  reader.endTransaction();
  const sd::Counts counts = sd::counts(kReader);
  EXPECT_EQ(counts.reconnects, 1);
  EXPECT_EQ(counts.transactionsEnded, 1);
  EXPECT_EQ(counts.disconnects, 1);
}

TEST_F(ReaderPcscTest, CheckedCallAnsweringResetRaises) {
  cardAnswering(kReader, kOk);
  ReaderPcsc reader(kReader.c_str());
  sd::failNext("begin", SCARD_W_RESET_CARD);
  EXPECT_EQ(raisedBy([&] { reader.beginTransaction(); }),
            (Raised{"ReaderCommsError", 9702, "The smartcard has been reset"}));
}

TEST_F(ReaderPcscTest, FailedConnectGoesThroughTheMap) {
  cardAnswering(kReader, kOk);
  ReaderPcsc reader(kReader.c_str());
  sd::failNext("connect", SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(raisedBy([&] { reader.transmitStatus(kSelect.data(), 4); }),
            (Raised{"ReaderFailure", 9700, "Reader sharing violation"}));
}

TEST_F(ReaderPcscTest, NoContextIsNotInitialized) {
  ReaderPcsc reader(kReader.c_str());
  sd::failNext("establish", SCARD_E_NO_SERVICE);
  EXPECT_EQ(raisedBy([&] { reader.beginTransaction(); }),
            (Raised{"ReaderNotInitialized", 9703, "Reader not initialized"}));
}

TEST_F(ReaderPcscTest, PulledCardFailsTheNextCommand) {
  cardAnswering(kReader, kOk);
  ReaderPcsc reader(kReader.c_str());
  reader.transmitStatus(kSelect.data(), 4);
  sd::removeCard(kReader);
  EXPECT_EQ(raisedBy([&] { reader.transmitStatus(kSelect.data(), 4); }),
            (Raised{"ReaderCardNotPresent", 9705, "Smartcard not present in reader"}));
}

TEST_F(ReaderPcscTest, WarmResetResetsTheCardAndDisconnects) {
  cardAnswering(kReader, kOk);
  ReaderPcsc other(kReader.c_str());
  other.transmitStatus(kSelect.data(), 4);
  ReaderPcsc reader(kReader.c_str());
  EXPECT_EQ(reader.warmReset(), 0);
  EXPECT_EQ(sd::counts(kReader).resets, 1);
  EXPECT_EQ(sd::counts(kReader).disconnects, 1);
  // The other connection learns of the reset and carries on.
  EXPECT_EQ(other.transmitStatus(kSelect.data(), 4), 0x9000);
  EXPECT_EQ(sd::counts(kReader).reconnects, 2);
}

TEST_F(ReaderPcscTest, WarmResetWithoutCardRaisesAPlainCopy) {
  ReaderPcsc reader(kReader.c_str());
  bool readerClass = false;
  uint32_t code = 0;
  try {
    reader.warmReset();
  } catch (const vyr::zph::auth::ReaderCardNotPresent&) {
    readerClass = true;
  } catch (const vyr::zph::base::ExceptionStack& e) {
    code = e.getErrorCode();
  }
  EXPECT_FALSE(readerClass);
  EXPECT_EQ(code, 9705u);
}

TEST_F(ReaderPcscTest, CardPresence) {
  ReaderPcsc reader(kReader.c_str());
  EXPECT_FALSE(reader.isCardPresent());
  cardAnswering(kReader, kOk);
  EXPECT_TRUE(reader.isCardPresent());
  sd::unplugReader(kReader);
  EXPECT_FALSE(reader.isCardPresent());
  ReaderPcsc unknown(u"No Such Reader");
  EXPECT_FALSE(unknown.isCardPresent());
}

TEST_F(ReaderPcscTest, AtrNeedsAContextAndACard) {
  cardAnswering(kReader, kOk);
  ReaderPcsc reader(kReader.c_str());
  SecureBuffer atr(Bytes{1}.data(), 1);
  EXPECT_NE(reader.getATR(atr), 0);
  EXPECT_TRUE(atr.isEmpty());
  ASSERT_TRUE(reader.isCardPresent());
  EXPECT_EQ(reader.getATR(atr), 0);
  EXPECT_TRUE(atr.equals(kAtr.data(), kAtr.size()));
}

TEST_F(ReaderPcscTest, NameIsCopied) {
  std::u16string name = kReader;
  ReaderPcsc reader(name.c_str());
  name[0] = u'X';
  WCHAR out[256];
  reader.getName(out);
  EXPECT_EQ(std::u16string(out), kReader);
}

TEST_F(ReaderPcscTest, DestructorEndsAnOpenTransactionAndReleasesItsContext) {
  cardAnswering(kReader, kOk);
  {
    ReaderPcsc reader(kReader.c_str());
    reader.beginTransaction();
    reader.beginTransaction();
  }
  EXPECT_EQ(sd::counts(kReader).transactionsEnded, 1);
  EXPECT_EQ(sd::counts(kReader).disconnects, 1);
  EXPECT_EQ(sd::liveContexts(), 0);
}

}  // namespace
