#include "auth/Smartcard/TokenScHelper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ScriptedReader.h"
#include "auth/Readers/ReaderPcsc.h"
#include "base/Certificates/Certificate.h"
#include "base/Context.h"
#include "base/Exceptions.h"
#include "platform/fake_clock.h"
#include "unit/CaseName.h"
#include "unit/auth_readers/ReaderDoubleFixture.h"
#include "unit/certificates/TestCertificates.h"
#include "unit/clients/CryptoTestRoot.h"
#include "unit/trace/TraceFileAccess.h"

namespace {

using vyr::zph::auth::TokenScHelper;
using vyr::zph::base::SecureBuffer;

SecureBuffer bytesOf(const std::vector<uint8_t>& bytes) {
  return SecureBuffer(bytes.data(), bytes.size());
}

std::vector<uint8_t> patternBytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

void putLe32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

template <class Exception>
void expectRaises(uint32_t code, const char* message, const std::function<void()>& operation) {
  try {
    operation();
    ADD_FAILURE() << "nothing raised, expected " << code;
  } catch (const Exception& e) {
    EXPECT_EQ(e.getErrorCode(), code);
    EXPECT_STREQ(e.what(), message);
  }
}

// The card keys, made once: RSA generation is the slow part.
const zph::test::Pkey& cardKey(int bits) {
  static std::map<int, zph::test::Pkey> keys;
  auto found = keys.find(bits);
  if (found == keys.end()) found = keys.emplace(bits, zph::test::rsaKey(bits)).first;
  return found->second;
}

class TokenScHelperWrapTest : public zph::test::CryptoTestRoot {
 protected:
  void SetUp() override {
    CryptoTestRoot::SetUp();
    installModule();
  }
  // The subject public key of a card certificate made for the key, as the card class takes it.
  SecureBuffer certificateKey(int bits) {
    zph::test::CertProfile profile;
    profile.key = cardKey(bits);
    profile.keyUsage = vyr::zph::base::Certificate::kKeyEncipherment;
    const std::vector<uint8_t> der = zph::test::makeCertificate(profile).der();
    vyr::zph::base::Certificate cert;
    SecureBuffer derBuffer = bytesOf(der);
    size_t offset = 0;
    EXPECT_EQ(cert.loadDer(derBuffer, offset), 0);
    SecureBuffer key;
    EXPECT_TRUE(cert.getPublicKey(key));
    return key;
  }
  vyr::zph::base::Context context_;
};

struct WrapCase {
  const char* name;
  int bits;
  size_t dataLength;
  unsigned chunkSize;
  int overhead;
  int chunkCount;
  size_t envelopeLength;
};
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class TokenScHelperWrapTableTest : public TokenScHelperWrapTest,
                                   public ::testing::WithParamInterface<WrapCase> {};

TEST_P(TokenScHelperWrapTableTest, HeaderValuesAndChunksOpenToThePayload) {
  const WrapCase& c = GetParam();
  TokenScHelper helper(&context_);
  const std::vector<uint8_t> data = patternBytes(c.dataLength);
  SecureBuffer key = certificateKey(c.bits);
  SecureBuffer chunks;
  int payloadLength = -1;
  unsigned chunkSize = 0;
  int chunkCount = -1;
  int overhead = -1;
  helper.rsaWrap(bytesOf(data), key, chunks, &payloadLength, &chunkSize, &chunkCount, &overhead);
  EXPECT_EQ(chunkSize, c.chunkSize);
  EXPECT_EQ(overhead, c.overhead);
  EXPECT_EQ(payloadLength, static_cast<int>(c.dataLength + 12));
  ASSERT_EQ(chunkCount, c.chunkCount);
  ASSERT_EQ(chunks.size(), static_cast<size_t>(chunkCount) * chunkSize);

  // Each chunk opens under the private key; the pieces are the payload in order.
  const size_t piece = chunkSize - static_cast<size_t>(overhead);
  SecureBuffer expectedPayload;
  helper.addPayloadHeader(bytesOf(data), expectedPayload);
  std::vector<uint8_t> joined;
  for (int i = 0; i < chunkCount; ++i) {
    std::vector<uint8_t> opened =
        zph::test::rsaDecrypt(cardKey(c.bits), chunks.data() + i * chunkSize, chunkSize);
    const size_t expected = std::min(piece, static_cast<size_t>(payloadLength) - i * piece);
    EXPECT_EQ(opened.size(), expected) << "chunk " << i;
    joined.insert(joined.end(), opened.begin(), opened.end());
  }
  EXPECT_TRUE(expectedPayload.equals(joined.data(), joined.size()));
  SecureBuffer stripped;
  ASSERT_TRUE(helper.stripPayloadHeader(bytesOf(joined), stripped));
  EXPECT_TRUE(stripped.equals(data.data(), data.size()));

  // The envelope as the card class assembles it passes the header check.
  std::vector<uint8_t> envelope(chunks.size() + TokenScHelper::kEnvelopeExtra, 0);
  putLe32(envelope, 0, 1);
  putLe32(envelope, 4, chunkSize);
  putLe32(envelope, 8, static_cast<uint32_t>(chunkCount));
  putLe32(envelope, 12, static_cast<uint32_t>(overhead));
  putLe32(envelope, 16, static_cast<uint32_t>(payloadLength));
  std::memcpy(envelope.data() + 24, chunks.data(), chunks.size());
  EXPECT_EQ(envelope.size(), c.envelopeLength);
  EXPECT_EQ(helper.checkEnvelope(bytesOf(envelope)), c.envelopeLength);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenScHelperWrapTableTest,
    ::testing::Values(WrapCase{"20 bytes under 1024 bits", 1024, 20, 128, 11, 1, 155},
                      WrapCase{"300 bytes under 2048 bits", 2048, 300, 256, 11, 2, 539},
                      WrapCase{"200 bytes under 1536 bits", 1536, 200, 192, 11, 2, 411},
                      WrapCase{"one full piece under 1024 bits", 1024, 105, 128, 11, 1, 155},
                      WrapCase{"one byte past a piece", 1024, 106, 128, 11, 2, 283}),
    [](const ::testing::TestParamInfo<WrapCase>& info) {
      return zph::test::caseName(info.param.name);
    });

TEST_F(TokenScHelperWrapTest, EachWrapEncryptsAfresh) {
  TokenScHelper helper(&context_);
  SecureBuffer key = certificateKey(1024);
  SecureBuffer first;
  SecureBuffer second;
  int payloadLength, chunkCount, overhead;
  unsigned chunkSize;
  const std::vector<uint8_t> data = patternBytes(20);
  helper.rsaWrap(bytesOf(data), key, first, &payloadLength, &chunkSize, &chunkCount, &overhead);
  helper.rsaWrap(bytesOf(data), key, second, &payloadLength, &chunkSize, &chunkCount, &overhead);
  EXPECT_NE(first, second) << "the padding is random";
}

TEST_F(TokenScHelperWrapTest, OutIsAppendedTo) {
  TokenScHelper helper(&context_);
  SecureBuffer out(std::string("ab").data(), 2);
  int payloadLength, chunkCount, overhead;
  unsigned chunkSize;
  helper.rsaWrap(bytesOf(patternBytes(20)), certificateKey(1024), out, &payloadLength, &chunkSize,
                 &chunkCount, &overhead);
  EXPECT_EQ(out.size(), 2u + 128u);
  EXPECT_EQ(out.at(0), 'a');
}

TEST_F(TokenScHelperWrapTest, MissingArgumentsAreInvalidParameters) {
  TokenScHelper helper(&context_);
  SecureBuffer key = certificateKey(1024);
  SecureBuffer data = bytesOf(patternBytes(20));
  SecureBuffer empty;
  SecureBuffer out;
  int payloadLength, chunkCount, overhead;
  unsigned chunkSize;
  using vyr::zph::auth::InvalidParameter;
  expectRaises<InvalidParameter>(9002, "Invalid parameter", [&] {
    helper.rsaWrap(data, key, out, nullptr, &chunkSize, &chunkCount, &overhead);
  });
  expectRaises<InvalidParameter>(9002, "Invalid parameter", [&] {
    helper.rsaWrap(data, key, out, &payloadLength, nullptr, &chunkCount, &overhead);
  });
  expectRaises<InvalidParameter>(9002, "Invalid parameter", [&] {
    helper.rsaWrap(data, key, out, &payloadLength, &chunkSize, nullptr, &overhead);
  });
  expectRaises<InvalidParameter>(9002, "Invalid parameter", [&] {
    helper.rsaWrap(data, key, out, &payloadLength, &chunkSize, &chunkCount, nullptr);
  });
  expectRaises<InvalidParameter>(9002, "Invalid parameter", [&] {
    helper.rsaWrap(empty, key, out, &payloadLength, &chunkSize, &chunkCount, &overhead);
  });
  expectRaises<InvalidParameter>(9002, "Invalid parameter", [&] {
    helper.rsaWrap(data, empty, out, &payloadLength, &chunkSize, &chunkCount, &overhead);
  });
  EXPECT_TRUE(out.isEmpty());
}

TEST_F(TokenScHelperWrapTest, KeyTheModuleCannotSizeIsAnInvalidCertificate) {
  TokenScHelper helper(&context_);
  SecureBuffer data = bytesOf(patternBytes(20));
  SecureBuffer garbage = bytesOf(patternBytes(140));
  SecureBuffer out;
  int payloadLength, chunkCount, overhead;
  unsigned chunkSize;
  expectRaises<vyr::zph::auth::SmartcardCertInvalid>(9505, "Invalid certificate", [&] {
    helper.rsaWrap(data, garbage, out, &payloadLength, &chunkSize, &chunkCount, &overhead);
  });
  EXPECT_TRUE(out.isEmpty());
}

TEST_F(TokenScHelperWrapTest, NoCryptoModuleIsAnInvalidCertificate) {
  SecureBuffer key = certificateKey(1024);
  Crypto_lib::forget_module_for_testing();
  zph::cryptomodule::CryptoModuleInstaller::write_install_dir(u"C:\\Nowhere");
  TokenScHelper helper(&context_);
  SecureBuffer out;
  int payloadLength, chunkCount, overhead;
  unsigned chunkSize;
  expectRaises<vyr::zph::auth::SmartcardCertInvalid>(9505, "Invalid certificate", [&] {
    helper.rsaWrap(bytesOf(patternBytes(20)), key, out, &payloadLength, &chunkSize, &chunkCount,
                   &overhead);
  });
}

// checkEnvelope on headers built by hand.
struct EnvelopeCase {
  const char* name;
  size_t size;
  uint32_t version;
  uint32_t chunkSize;
  uint32_t chunkCount;
  uint32_t overhead;
  uint32_t payloadLength;
  uint32_t code;  // 0: accepted
  const char* message;
};
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class CheckEnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(CheckEnvelopeTest, Table) {
  const EnvelopeCase& c = GetParam();
  std::vector<uint8_t> envelope(c.size, 0);
  if (c.size >= 28) {
    putLe32(envelope, 0, c.version);
    putLe32(envelope, 4, c.chunkSize);
    putLe32(envelope, 8, c.chunkCount);
    putLe32(envelope, 12, c.overhead);
    putLe32(envelope, 16, c.payloadLength);
  }
  TokenScHelper helper(nullptr);
  if (c.code == 0) {
    EXPECT_EQ(helper.checkEnvelope(bytesOf(envelope)), c.size);
    return;
  }
  try {
    helper.checkEnvelope(bytesOf(envelope));
    ADD_FAILURE() << "accepted";
  } catch (const vyr::zph::base::ExceptionStack& e) {
    EXPECT_EQ(e.getErrorCode(), c.code);
    EXPECT_STREQ(e.what(), c.message);
  }
}

constexpr const char* kNoData = "No token data";
constexpr const char* kVersion = "Unsupported version";
constexpr const char* kSize = "Data size invalid";
constexpr const char* kInvalidated = "Token invalidated";

INSTANTIATE_TEST_SUITE_P(
    Table, CheckEnvelopeTest,
    ::testing::Values(
        EnvelopeCase{"27 bytes", 27, 1, 0, 0, 0, 0, 9410, kNoData},
        EnvelopeCase{"version 2", 283, 2, 128, 2, 11, 200, 9409, kVersion},
        EnvelopeCase{"version 0", 283, 0, 128, 2, 11, 200, 9409, kVersion},
        EnvelopeCase{"282 bytes for two chunks of 128", 282, 1, 128, 2, 11, 200, 9411, kSize},
        EnvelopeCase{"283 bytes for two chunks of 128", 283, 1, 128, 2, 11, 200, 0, nullptr},
        EnvelopeCase{"longer than the chunks need", 400, 1, 128, 2, 11, 200, 0, nullptr},
        EnvelopeCase{"a header of zeros", 28, 1, 0, 0, 0, 0, 9410, kInvalidated},
        EnvelopeCase{"chunk size 0", 283, 1, 0, 2, 11, 200, 9410, kInvalidated},
        EnvelopeCase{"chunk count 0", 283, 1, 128, 0, 11, 200, 9410, kInvalidated},
        EnvelopeCase{"payload length 0", 283, 1, 128, 2, 11, 0, 9410, kInvalidated},
        EnvelopeCase{"product past 32 bits", 283, 1, 0x10000, 0x10000, 11, 200, 9411, kSize},
        EnvelopeCase{"largest fields", 283, 1, 0xFFFFFFFF, 0xFFFFFFFF, 11, 200, 9411, kSize},
        // The fields the decipher subtracts and adds must describe the chunks.
        EnvelopeCase{"overhead equal to the chunk size", 283, 1, 128, 2, 128, 200, 9411, kSize},
        EnvelopeCase{"overhead above the chunk size", 283, 1, 128, 2, 0xFFFFFFF0, 200, 9411, kSize},
        EnvelopeCase{"overhead 0 is a whole chunk of payload", 283, 1, 128, 2, 0, 256, 0, nullptr},
        EnvelopeCase{"payload fills both chunks", 283, 1, 128, 2, 11, 234, 0, nullptr},
        EnvelopeCase{"payload fits one chunk", 283, 1, 128, 2, 11, 117, 9411, kSize},
        EnvelopeCase{"payload one byte over two chunks", 283, 1, 128, 2, 11, 235, 9411, kSize},
        EnvelopeCase{"payload far past the chunks", 283, 1, 128, 2, 11, 0xFFFFFFFF, 9411, kSize},
        EnvelopeCase{"one chunk of one byte", 155, 1, 128, 1, 11, 1, 0, nullptr}),
    [](const ::testing::TestParamInfo<EnvelopeCase>& info) {
      return zph::test::caseName(info.param.name);
    });

TEST(CheckEnvelope, EmptyBufferFailsWhenItsDataIsTaken) {
  TokenScHelper helper(nullptr);
  SecureBuffer empty;
  EXPECT_THROW(helper.checkEnvelope(empty), vyr::zph::base::BufferNotSetException);
}

TEST(EnvelopeHeader, VersionThenZeros) {
  TokenScHelper helper(nullptr);
  SecureBuffer out(std::string("xyz").data(), 3);
  helper.newEnvelopeHeader(out);
  std::vector<uint8_t> expected(28, 0);
  expected[0] = 1;
  EXPECT_TRUE(out.equals(expected.data(), expected.size()));
}

class PayloadHeaderTest : public FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    // A fresh clock, so no earlier reading of the trace switch is still cached.
    zph::platform::set_clock(std::make_shared<zph::platform::FakeClock>(++starts_ * 100000000));
    ASSERT_TRUE(zph::test::enableSystemProfileTracing());
  }
  void TearDown() override {
    zph::platform::set_clock(nullptr);
    FreshRoot::TearDown();
  }
  static inline uint64_t starts_ = 0;
};

TEST_F(PayloadHeaderTest, AbcGivesTagCrcAndData) {
  TokenScHelper helper(nullptr);
  SecureBuffer out;
  helper.addPayloadHeader(SecureBuffer("abc", 3), out);
  const uint8_t expected[] = {'Z',  'P',  'H',  '_',  'A', 'U', 'T', 'H',
                              0xC2, 0x41, 0x24, 0x35, 'a', 'b', 'c'};
  EXPECT_TRUE(out.equals(expected, sizeof(expected)));
  EXPECT_TRUE(helper.verify_payload_header(out));
}

struct PayloadCase {
  const char* name;
  int changeAt;  // -1: unchanged
  size_t cutTo;  // 0: whole
  bool valid;
  const char16_t* trace;
};
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class PayloadHeaderTableTest : public PayloadHeaderTest,
                               public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(PayloadHeaderTableTest, VerifyAndStrip) {
  const PayloadCase& c = GetParam();
  TokenScHelper helper(nullptr);
  SecureBuffer payload;
  helper.addPayloadHeader(SecureBuffer("abc", 3), payload);
  if (c.changeAt >= 0) payload.at(static_cast<size_t>(c.changeAt)) ^= 0x01;
  if (c.cutTo != 0) payload.shrink(c.cutTo);
  EXPECT_EQ(helper.verify_payload_header(payload), c.valid);
  SecureBuffer data("kept", 4);
  EXPECT_EQ(helper.stripPayloadHeader(payload, data), c.valid);
  if (c.valid) {
    EXPECT_TRUE(data.equals("abc", 3));
  } else {
    EXPECT_TRUE(data.equals("kept", 4)) << "data is left as it was";
    const std::string trace = zph::test::readTraceFile();
    EXPECT_NE(trace.find(
                  zph::test::utf16leBytes(u"vyr::zph::auth::TokenScHelper::verify_payload_header")),
              std::string::npos);
    EXPECT_NE(trace.find(zph::test::utf16leBytes(c.trace)), std::string::npos) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PayloadHeaderTableTest,
    ::testing::Values(PayloadCase{"unchanged", -1, 0, true, nullptr},
                      PayloadCase{"data byte changed", 13, 0, false, u"crc check failed.\n"},
                      PayloadCase{"crc byte changed", 9, 0, false, u"crc check failed.\n"},
                      PayloadCase{"tag byte changed", 0, 0, false, u"ident check failed.\n"},
                      PayloadCase{"last tag byte changed", 7, 0, false, u"ident check failed.\n"},
                      PayloadCase{"11 bytes", -1, 11, false, u"payload size too small.\n"},
                      PayloadCase{"header alone of abc", -1, 12, false, u"crc check failed.\n"}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) {
      return zph::test::caseName(info.param.name);
    });

TEST(PayloadHeader, EmptyDataHasAHeaderOfItsOwn) {
  TokenScHelper helper(nullptr);
  SecureBuffer payload;
  helper.addPayloadHeader(SecureBuffer(), payload);
  ASSERT_EQ(payload.size(), 12u);
  EXPECT_TRUE(helper.verify_payload_header(payload));
  SecureBuffer data("kept", 4);
  EXPECT_TRUE(helper.stripPayloadHeader(payload, data));
  EXPECT_TRUE(data.isEmpty());
}

struct ErrorCase {
  int code;
  const char* name;
  const char* message;
};

TEST(ThrowSmartcardError, EachCodeRaisesItsException) {
  using namespace vyr::zph::auth;
  TokenScHelper helper(nullptr);
  const ErrorCase cases[] = {
      {9500, SmartcardFailure::kName, "Smartcard Failure"},
      {9501, SmartcardInvalidPin::kName, "Invalid PIN data"},
      {9502, SmartcardFileNotFound::kName, "Smartcard file not found"},
      {9503, SmartcardDataInvalid::kName, "Invalid data"},
      {9504, SmartcardCertExpired::kName, "Certificate expired"},
      {9505, SmartcardCertInvalid::kName, "Invalid Certificate"},
      {9506, SmartcardCertNotFound::kName, "No certificate found"},
      {9507, SmartcardPinBlocked::kName, "Smartcard PIN blocked"},
      {9508, SmartcardNotCompatible::kName, "Smartcard not compatible"},
      {9509, SmartcardNotInitialised::kName, "Smartcard not initialized"},
      {9510, SmartcardInvalidParameter::kName, "Invalid parameter passed to smartcard"},
  };
  for (const ErrorCase& c : cases) {
    try {
      helper.throwSmartcardError(c.code);
      ADD_FAILURE() << c.code << " raised nothing";
    } catch (const vyr::zph::base::ExceptionStack& e) {
      EXPECT_EQ(e.getErrorCode(), static_cast<uint32_t>(c.code));
      EXPECT_EQ(e.getName(), c.name);
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.getFile(), "TokenScHelper.cpp");
    }
  }
  // The class is the one named, so callers can catch it.
  EXPECT_THROW(helper.throwSmartcardError(9507), SmartcardPinBlocked);
  EXPECT_THROW(helper.throwSmartcardError(9501), SmartcardInvalidPin);
  for (int other : {0, 9499, 9511, 9512, 9000, -1})
    EXPECT_NO_THROW(helper.throwSmartcardError(other));
}

// transmit splits the reply the reader gives into response data and status word.
struct TransmitCase {
  const char* name;
  std::vector<uint8_t> reply;  // as the reader hands it over, status word included
  uint32_t code;               // 0: answered
  uint16_t status;
  std::vector<uint8_t> data;
};
void PrintTo(const TransmitCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> withStatus(std::vector<uint8_t> data, uint8_t sw1, uint8_t sw2) {
  data.push_back(sw1);
  data.push_back(sw2);
  return data;
}

const std::vector<uint8_t> kSelectApdu{0x00, 0xA4, 0x00, 0x00, 0x02, 0x44, 0x41, 0x00};

class TransmitTableTest : public ::testing::TestWithParam<TransmitCase> {};

TEST_P(TransmitTableTest, StatusWordAndResponseData) {
  const TransmitCase& c = GetParam();
  smartcard_test::ScriptedReader reader([&](const std::vector<uint8_t>&) { return c.reply; });
  TokenScHelper helper(nullptr);
  SecureBuffer reply("kept", 4);
  if (c.code != 0) {
    expectRaises<vyr::zph::auth::ReaderProtocolError>(c.code, "Reader protocol error", [&] {
      helper.transmit(&reader, kSelectApdu.data(), static_cast<unsigned>(kSelectApdu.size()),
                      reply);
    });
    EXPECT_TRUE(reply.equals("kept", 4)) << "reply is left as it was";
  } else {
    EXPECT_EQ(helper.transmit(&reader, kSelectApdu.data(),
                              static_cast<unsigned>(kSelectApdu.size()), reply),
              c.status);
    EXPECT_EQ(reply.size(), c.data.size());
    if (!c.data.empty()) {
      EXPECT_TRUE(reply.equals(c.data.data(), c.data.size()));
    }
  }
  ASSERT_EQ(reader.sent().size(), 1u);
  EXPECT_EQ(reader.sent()[0], kSelectApdu);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TransmitTableTest,
    ::testing::Values(
        TransmitCase{"no byte", {}, 9707, 0, {}}, TransmitCase{"one byte", {0x90}, 9707, 0, {}},
        TransmitCase{"90 00 alone", {0x90, 0x00}, 0, 0x9000, {}},
        TransmitCase{"6A 82 alone", {0x6A, 0x82}, 0, 0x6A82, {}},
        TransmitCase{"status bytes above 7F", {0xFF, 0xFE}, 0, 0xFFFE, {}},
        TransmitCase{"data and 90 00",
                     {0x6F, 0x03, 0x83, 0x01, 0x44, 0x90, 0x00},
                     0,
                     0x9000,
                     {0x6F, 0x03, 0x83, 0x01, 0x44}},
        TransmitCase{"data and 61 10", {0x01, 0x02, 0x61, 0x10}, 0, 0x6110, {0x01, 0x02}},
        TransmitCase{"1024 bytes, the most", withStatus(patternBytes(1022), 0x90, 0x00), 0, 0x9000,
                     patternBytes(1022)},
        // The reader cuts at the capacity: the last two bytes kept are taken as the status word.
        TransmitCase{
            "cut at 1024 bytes", withStatus(patternBytes(1030), 0x90, 0x00), 0,
            static_cast<uint16_t>(patternBytes(1024)[1022] << 8 | patternBytes(1024)[1023]),
            patternBytes(1022)}),
    [](const ::testing::TestParamInfo<TransmitCase>& info) {
      return zph::test::caseName(info.param.name);
    });

TEST(Transmit, EveryFormSendsTheCommandAndAnswersTheStatusWord) {
  const std::vector<uint8_t> answer{0x6F, 0x01, 0x83, 0x6A, 0x82};
  smartcard_test::ScriptedReader reader([&](const std::vector<uint8_t>&) { return answer; });
  TokenScHelper helper(nullptr);
  const SecureBuffer apdu = bytesOf(kSelectApdu);
  const unsigned length = static_cast<unsigned>(kSelectApdu.size());
  SecureBuffer first;
  SecureBuffer second("kept", 4);
  EXPECT_EQ(helper.transmit(&reader, apdu, first), 0x6A82);
  EXPECT_EQ(helper.transmit(&reader, kSelectApdu.data(), length, second), 0x6A82);
  EXPECT_EQ(helper.transmitStatus(&reader, apdu), 0x6A82);
  EXPECT_EQ(helper.transmitStatus(&reader, kSelectApdu.data(), length), 0x6A82);
  EXPECT_TRUE(first.equals(answer.data(), 3));
  EXPECT_EQ(first, second);
  ASSERT_EQ(reader.sent().size(), 4u);
  for (const std::vector<uint8_t>& sent : reader.sent()) EXPECT_EQ(sent, kSelectApdu);
}

TEST(Transmit, MissingReaderOrCommand) {
  smartcard_test::ScriptedReader reader([](const std::vector<uint8_t>&) {
    return std::vector<uint8_t>{0x90, 0x00};
  });
  TokenScHelper helper(nullptr);
  const SecureBuffer apdu = bytesOf(kSelectApdu);
  const SecureBuffer empty;
  SecureBuffer reply("kept", 4);
  using vyr::zph::auth::InvalidParameter;
  using vyr::zph::auth::ReaderNotPresent;
  const char* notPresent = "Reader not present";
  expectRaises<ReaderNotPresent>(9701, notPresent, [&] { helper.transmit(nullptr, apdu, reply); });
  expectRaises<ReaderNotPresent>(9701, notPresent, [&] { helper.transmit(nullptr, empty, reply); });
  expectRaises<ReaderNotPresent>(9701, notPresent, [&] { helper.transmitStatus(nullptr, apdu); });
  expectRaises<ReaderNotPresent>(9701, notPresent,
                                 [&] { helper.transmit(nullptr, kSelectApdu.data(), 8, reply); });
  expectRaises<ReaderNotPresent>(9701, notPresent,
                                 [&] { helper.transmitStatus(nullptr, kSelectApdu.data(), 8); });
  expectRaises<InvalidParameter>(9002, "Invalid parameter",
                                 [&] { helper.transmit(&reader, nullptr, 8, reply); });
  expectRaises<InvalidParameter>(9002, "Invalid parameter",
                                 [&] { helper.transmitStatus(&reader, nullptr, 8); });
  // A command taken from an empty buffer fails when its data is taken.
  EXPECT_THROW(helper.transmit(&reader, empty, reply), vyr::zph::base::BufferNotSetException);
  EXPECT_THROW(helper.transmitStatus(&reader, empty), vyr::zph::base::BufferNotSetException);
  EXPECT_TRUE(reader.sent().empty());
  EXPECT_TRUE(reply.equals("kept", 4));
}

// Through the smart-card service's reader: its own failures reach the caller unchanged.
class TransmitThroughReaderTest : public readers_test::ReaderDoubleTest {
 protected:
  void SetUp() override {
    ReaderDoubleTest::SetUp();
    readers_test::sd::plugReader(kReader);
  }
  const std::u16string kReader = u"Helper Reader";
};

TEST_F(TransmitThroughReaderTest, ReaderFailuresPassThrough) {
  cardAnswering(kReader, {0x90});
  vyr::zph::auth::ReaderPcsc reader(kReader.c_str());
  TokenScHelper helper(nullptr);
  SecureBuffer reply("kept", 4);
  expectRaises<vyr::zph::auth::ReaderCommsError>(9702, "Reader not found", [&] {
    helper.transmit(&reader, kSelectApdu.data(), static_cast<unsigned>(kSelectApdu.size()), reply);
  });
  const uint8_t none = 0;
  expectRaises<vyr::zph::auth::ReaderInvalidParameter>(
      9709, "Invalid parameter passed to reader",
      [&] { helper.transmit(&reader, &none, 0, reply); });
  EXPECT_TRUE(reply.equals("kept", 4));
}

TEST_F(TransmitThroughReaderTest, ALongReplyIsCutAt1024Bytes) {
  cardAnswering(kReader, withStatus(patternBytes(1100), 0x90, 0x00));
  vyr::zph::auth::ReaderPcsc reader(kReader.c_str());
  TokenScHelper helper(nullptr);
  SecureBuffer reply;
  const std::vector<uint8_t> kept = patternBytes(1024);
  EXPECT_EQ(helper.transmit(&reader, bytesOf(kSelectApdu), reply), kept[1022] << 8 | kept[1023]);
  EXPECT_TRUE(reply.equals(kept.data(), 1022));
}

}  // namespace
