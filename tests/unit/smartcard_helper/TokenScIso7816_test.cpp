#include "auth/Smartcard/TokenScIso7816.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "auth/Readers/ReaderPcsc.h"
#include "auth/Smartcard/TokenScHelper.h"
#include "base/Context.h"
#include "base/Exceptions.h"
#include "unit/CaseName.h"
#include "unit/auth_readers/ReaderDoubleFixture.h"
#include "unit/trace/TraceFileAccess.h"
#include "unit/trace/TraceFixture.h"

namespace {

using readers_test::Bytes;
using vyr::zph::auth::ReaderPcsc;
using vyr::zph::auth::TokenScIso7816;
using vyr::zph::base::SecureBuffer;
namespace sd = readers_test::sd;

const std::u16string kReader = u"File Reader";

Bytes pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes toBytes(const SecureBuffer& buffer) {
  return buffer.isEmpty() ? Bytes{} : Bytes(buffer.data(), buffer.data() + buffer.size());
}

// A card in the reader double answering with the given replies in turn; after them, 6F 00.
class FileAccessTest : public readers_test::ReaderDoubleTest {
 protected:
  void SetUp() override {
    ReaderDoubleTest::SetUp();
    sd::plugReader(kReader);
  }
  void cardReplying(std::vector<Bytes> replies) {
    auto queue = std::make_shared<std::deque<Bytes>>(replies.begin(), replies.end());
    sd::insertCard(kReader, readers_test::kAtr, SCARD_PROTOCOL_T1, [queue](const Bytes&) {
      if (queue->empty()) return Bytes{0x6F, 0x00};
      Bytes next = queue->front();
      queue->pop_front();
      return next;
    });
  }
  std::vector<Bytes> sent() { return sd::sentApdus(kReader); }

  vyr::zph::base::Context context_;
  ReaderPcsc reader_{kReader.c_str()};
};

struct SelectCase {
  const char* name;
  Bytes id;
  int p1;
  Bytes sent;
  Bytes reply;
  uint16_t status;
  Bytes fci;
};
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class SelectTest : public FileAccessTest, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(SelectTest, SendsTheCommandAndAnswersTheFileControlInformation) {
  const SelectCase& c = GetParam();
  cardReplying({c.reply});
  TokenScIso7816 files(&reader_, &context_);
  SecureBuffer reply("kept", 4);
  EXPECT_EQ(files.select(SecureBuffer(c.id.data(), c.id.size()), c.p1, 0, reply), c.status);
  EXPECT_EQ(toBytes(reply), c.fci);
  EXPECT_EQ(sent(), std::vector<Bytes>{c.sent});
}

const Bytes kAid{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
const Bytes kFci{0x6F, 0x0B, 0x83, 0x02, 0x44, 0x41, 0x80, 0x02, 0x01, 0x2C, 0x82, 0x01, 0x01};

INSTANTIATE_TEST_SUITE_P(
    Table, SelectTest,
    ::testing::Values(SelectCase{"two-byte file id",
                                 {0x44, 0x41},
                                 0x00,
                                 {0x00, 0xA4, 0x00, 0x00, 0x02, 0x44, 0x41, 0x00},
                                 join(kFci, {0x90, 0x00}),
                                 0x9000,
                                 kFci},
                      SelectCase{"application identifier",
                                 kAid,
                                 0x04,
                                 join(join({0x00, 0xA4, 0x04, 0x00, 0x0C}, kAid), {0x00}),
                                 {0x90, 0x00},
                                 0x9000,
                                 {}},
                      SelectCase{"path from the master file",
                                 {0x50, 0x15, 0x45, 0x01},
                                 0x08,
                                 {0x00, 0xA4, 0x08, 0x00, 0x04, 0x50, 0x15, 0x45, 0x01, 0x00},
                                 join(kFci, {0x61, 0x04}),
                                 0x6104,
                                 kFci},
                      SelectCase{"one-byte id",
                                 {0x3F},
                                 0x00,
                                 {0x00, 0xA4, 0x00, 0x00, 0x01, 0x3F, 0x00},
                                 {0x6A, 0x82},
                                 0x6A82,
                                 {}},
                      SelectCase{
                          "254-byte id",
                          pattern(254, 1),
                          0x04,
                          join(join({0x00, 0xA4, 0x04, 0x00, 0xFE}, pattern(254, 1)), {0x00}),
                          {0x6A, 0x82},
                          0x6A82,
                          {}}),
    [](const ::testing::TestParamInfo<SelectCase>& info) {
      return zph::test::caseName(info.param.name);
    });

TEST_F(FileAccessTest, SelectRefusesIdsOfNoOrOver254Bytes) {
  cardReplying({});
  TokenScIso7816 files(&reader_, &context_);
  SecureBuffer reply("kept", 4);
  for (const SecureBuffer& id : {SecureBuffer(), SecureBuffer(pattern(255, 0).data(), 255)}) {
    try {
      files.select(id, 0x00, 0x00, reply);
      ADD_FAILURE() << "an id of " << id.size() << " bytes was sent";
    } catch (const vyr::zph::auth::InvalidParameter& e) {
      EXPECT_EQ(e.getErrorCode(), 9002u);
      EXPECT_STREQ(e.what(), "Invalid parameter");
    }
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(reply.equals("kept", 4));
}

// READ BINARY and the GET RESPONSE rounds that follow it.
struct ReadCase {
  const char* name;
  int offset;
  int length;
  std::vector<Bytes> replies;
  std::vector<Bytes> sent;
  Bytes out;
  uint16_t status;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadBinaryTest : public FileAccessTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadBinaryTest, CommandsDataAndStatus) {
  const ReadCase& c = GetParam();
  cardReplying(c.replies);
  TokenScIso7816 files(&reader_, &context_);
  SecureBuffer out("earlier contents", 16);
  EXPECT_EQ(files.readBinary(c.offset, c.length, out), c.status);
  EXPECT_EQ(toBytes(out), c.out);
  EXPECT_EQ(sent(), c.sent);
}

const Bytes kA = pattern(20, 0x11);
const Bytes kB = pattern(16, 0x52);
const Bytes kC = pattern(8, 0x93);
const Bytes kFull = pattern(256, 0x07);
const Bytes kOk{0x90, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Table, ReadBinaryTest,
    ::testing::Values(ReadCase{"300 and 254 at once",
                               300,
                               254,
                               {join(kA, kOk)},
                               {{0x00, 0xB0, 0x01, 0x2C, 0xFE}},
                               kA,
                               0x9000},
                      ReadCase{"61 10 then GET RESPONSE",
                               0,
                               36,
                               {join(kA, {0x61, 0x10}), join(kB, kOk)},
                               {{0x00, 0xB0, 0x00, 0x00, 0x24}, {0x00, 0xC0, 0x00, 0x00, 0x10}},
                               join(kA, kB),
                               0x6110},
                      ReadCase{"two GET RESPONSE rounds",
                               0x0102,
                               44,
                               {join(kA, {0x61, 0x10}), join(kB, {0x61, 0x08}), join(kC, kOk)},
                               {{0x00, 0xB0, 0x01, 0x02, 0x2C},
                                {0x00, 0xC0, 0x00, 0x00, 0x10},
                                {0x00, 0xC0, 0x00, 0x00, 0x08}},
                               join(join(kA, kB), kC),
                               0x6110},
                      ReadCase{"61 00 asks for 256 bytes",
                               0,
                               0,
                               {{0x61, 0x00}, join(kFull, kOk)},
                               {{0x00, 0xB0, 0x00, 0x00, 0x00}, {0x00, 0xC0, 0x00, 0x00, 0x00}},
                               kFull,
                               0x6100},
                      ReadCase{"length taken mod 256, offset 65535",
                               0xFFFF,
                               256 + 3,
                               {join(kC, kOk)},
                               {{0x00, 0xB0, 0xFF, 0xFF, 0x03}},
                               kC,
                               0x9000},
                      ReadCase{"READ BINARY fails",
                               0,
                               16,
                               {{0x6B, 0x00}},
                               {{0x00, 0xB0, 0x00, 0x00, 0x10}},
                               {},
                               0x6B00},
                      ReadCase{"READ BINARY warning keeps its data",
                               0,
                               32,
                               {join(kA, {0x62, 0x82})},
                               {{0x00, 0xB0, 0x00, 0x00, 0x20}},
                               kA,
                               0x6282},
                      // The rest of the file is lost: the failing status is answered, not the 61xx.
                      ReadCase{"GET RESPONSE fails",
                               0,
                               36,
                               {join(kA, {0x61, 0x10}), {0x6A, 0x86}},
                               {{0x00, 0xB0, 0x00, 0x00, 0x24}, {0x00, 0xC0, 0x00, 0x00, 0x10}},
                               kA,
                               0x6A86},
                      ReadCase{"GET RESPONSE warning drops its part",
                               0,
                               36,
                               {join(kA, {0x61, 0x10}), join(kB, {0x62, 0x82})},
                               {{0x00, 0xB0, 0x00, 0x00, 0x24}, {0x00, 0xC0, 0x00, 0x00, 0x10}},
                               kA,
                               0x6282}),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
      return zph::test::caseName(info.param.name);
    });

// A card that hands out one byte behind 61 01 in each of rounds GET RESPONSE rounds, then ends
// with last. After a hundred thousand commands it answers a reply the reader refuses, so a read
// that never stops fails instead of hanging.
std::shared_ptr<int> cardChaining(int rounds, Bytes last) {
  auto commands = std::make_shared<int>(0);
  sd::insertCard(kReader, readers_test::kAtr, SCARD_PROTOCOL_T1,
                 [commands, rounds, last](const Bytes&) {
                   const int n = (*commands)++;
                   if (n >= 100000) return Bytes{0x61};
                   if (rounds >= 0 && n == rounds) return join({0x5A}, last);
                   return Bytes{0x5A, 0x61, 0x01};
                 });
  return commands;
}

TEST_F(FileAccessTest, ACardAnswering61xxForEverEndsInAFailingStatus) {
  const std::shared_ptr<int> commands = cardChaining(-1, {});
  TokenScIso7816 files(&reader_, &context_);
  SecureBuffer out;
  const uint16_t status = files.readBinary(0, 16, out);
  EXPECT_EQ(status, TokenScIso7816::kIncompleteStatus);
  EXPECT_NE(status, 0x9000);
  EXPECT_NE(status & 0xFF00, 0x6100);
  EXPECT_EQ(*commands, 1 + TokenScIso7816::kMaxGetResponses);
}

TEST_F(FileAccessTest, EachGetResponseRoundUpToTheBoundIsFollowed) {
  // 256 rounds of one byte each: the most that a READ BINARY of 256 bytes can need.
  const std::shared_ptr<int> commands = cardChaining(TokenScIso7816::kMaxGetResponses, kOk);
  TokenScIso7816 files(&reader_, &context_);
  SecureBuffer out;
  EXPECT_EQ(files.readBinary(0, 0, out), 0x6101);
  EXPECT_EQ(toBytes(out), Bytes(1 + TokenScIso7816::kMaxGetResponses, 0x5A));
  EXPECT_EQ(*commands, 1 + TokenScIso7816::kMaxGetResponses);
  const std::vector<Bytes> apdus = sent();
  ASSERT_EQ(apdus.size(), 257u);
  EXPECT_EQ(apdus[0], (Bytes{0x00, 0xB0, 0x00, 0x00, 0x00}));
  for (size_t i = 1; i < apdus.size(); ++i)
    ASSERT_EQ(apdus[i], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x01})) << "round " << i;
}

TEST_F(FileAccessTest, ReaderFailuresPassThrough) {
  TokenScIso7816 files(&reader_, &context_);
  SecureBuffer out;
  try {
    files.readBinary(0, 16, out);
    ADD_FAILURE() << "read from an empty reader";
  } catch (const vyr::zph::auth::ReaderCardNotPresent& e) {
    EXPECT_EQ(e.getErrorCode(), 9705u);
  }
  TokenScIso7816 noReader(nullptr, &context_);
  EXPECT_THROW(noReader.readBinary(0, 16, out), vyr::zph::auth::ReaderNotPresent);
}

// Commands carry PINs and file contents keys: with tracing on, none of their bytes are traced.
class FileAccessTrace : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    enable_tracing();
    sd::install();
    sd::plugReader(kReader);
  }
  void TearDown() override {
    sd::uninstall();
    TraceFixture::TearDown();
  }
};

TEST_F(FileAccessTrace, NoCommandOrReplyByteReachesTheTrace) {
  const Bytes secretId{0x4B, 0x39, 0xE2, 0x71, 0x0C, 0xD5};
  const Bytes secretFile{0xC4, 0x7E, 0x5B, 0xA9, 0xD3, 0x18, 0x66, 0x2F};
  const Bytes verify{0x00, 0x20, 0x00, 0x81, 0x06, 0x39, 0x32, 0x34, 0x36, 0x31, 0x37};
  sd::insertCard(kReader, readers_test::kAtr, SCARD_PROTOCOL_T1, [&](const Bytes& apdu) {
    if (apdu[1] == 0xB0) return join(Bytes(secretFile.begin(), secretFile.begin() + 4), {0x61, 4});
    if (apdu[1] == 0xC0) return join(Bytes(secretFile.begin() + 4, secretFile.end()), kOk);
    return Bytes{0x6A, 0x82};
  });
  {
    vyr::zph::base::Context context;
    ReaderPcsc reader(kReader.c_str());
    TokenScIso7816 files(&reader, &context);
    SecureBuffer reply;
    EXPECT_EQ(files.select(SecureBuffer(secretId.data(), secretId.size()), 0x04, 0x00, reply),
              0x6A82);
    EXPECT_EQ(files.readBinary(0, 8, reply), 0x6104);
    EXPECT_TRUE(reply.equals(secretFile.data(), secretFile.size()));
    vyr::zph::auth::TokenScHelper helper(&context);
    EXPECT_EQ(helper.transmitStatus(&reader, verify.data(), static_cast<unsigned>(verify.size())),
              0x6A82);
  }
  const std::string trace = trace_file();
  ASSERT_NE(trace.find(zph::test::utf16leBytes(u"TokenScIso7816::readBinary")), std::string::npos);
  ASSERT_NE(trace.find(zph::test::utf16leBytes(u"TokenScHelper::transmit")), std::string::npos);
  const Bytes pin(verify.begin() + 5, verify.end());
  for (const Bytes* secret : {&secretId, &secretFile, &pin})
    for (const std::string& r : renditions(*secret)) EXPECT_EQ(trace.find(r), std::string::npos);
}

}  // namespace
