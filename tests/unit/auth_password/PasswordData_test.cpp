/*
 * Checks how PasswordData turns a protobuf message into a flat envelope and back, and when it
 * refuses. fromProtobuf fills the envelope, whose size is the cipher length plus 287, with salt
 * and IV in zero-padded 128-byte slots; setEnvelope takes a ready one and checks its sizes.
 * toProtobuf needs both an envelope and a last-change time. Failures come as ExceptionStack codes:
 * 9002 from setEnvelope, 9003 from a record that is not ready and 9006 from a malformed message.
 */
#include "authprovider/PasswordData.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/PasswordEnvelope.h"
#include "base/Exceptions.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"

namespace {

namespace pb = com::varnok::zph::protocolBuffers;
namespace env = vyr::zph::auth::envelope;
using vyr::zph::authprovider::PasswordData;
using vyr::zph::base::ExceptionStack;
using vyr::zph::base::SecureBuffer;

// The bytes count up, so filled(3, 'a') is abc and a copy that is shifted or cut short does not
// compare equal. message() starts each of its filled fields at another character, which shows up
// swapped fields.
std::string filled(size_t n, char first) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i);
  return s;
}

pb::PasswordData message(size_t ivLength = 16, size_t saltLength = 32, size_t cipherLength = 64) {
  pb::PasswordData m;
  m.set_wrappedpkey(filled(cipherLength, 'a'));
  m.set_iv(filled(ivLength, 'A'));
  m.set_salt(filled(saltLength, '0'));
  m.set_lastchangeddatetime(1700000000123);
  m.set_iterations(10000);
  m.set_algorithm(pb::PasswordData::PBKDF);
  // The first two bytes are not printable; the second escape ends before h because that is no hex
  // digit.
  m.set_history("\x01\x02hist");
  return m;
}

std::string bytesAt(const SecureBuffer& b, size_t offset, size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data()) + offset, n);
}

// Gives code 0 when nothing was thrown. An exception of another type is not caught here and fails
// the test.
template <class Call>
std::pair<uint32_t, std::string> failureOf(Call&& call) {
  try {
    call();
  } catch (const ExceptionStack& e) {
    return {e.getErrorCode(), e.what()};
  }
  return {0, "no exception"};
}

TEST(PasswordDataTest, MessageBuildsTheEnvelopeAndComesBack) {
  PasswordData record;
  EXPECT_FALSE(record.isInitialised());
  record.fromProtobuf(message());
  ASSERT_TRUE(record.isInitialised());
  const SecureBuffer& e = record.getEnvelope();
  // 64 cipher bytes + 287. Seven 32-bit fields (28), two 128-byte slots (256) and the cipher end
  // at 348, and three zero bytes follow.
  ASSERT_EQ(e.size(), 351u);
  EXPECT_EQ(env::get32(e.data(), env::kVersion), 1u);
  EXPECT_EQ(env::get32(e.data(), env::kSaltLength), 32u);
  EXPECT_EQ(env::get32(e.data(), env::kIterations), 10000u);
  EXPECT_EQ(env::get32(e.data(), env::kKeyLength), 32u);
  EXPECT_EQ(env::get32(e.data(), env::kAlgorithm), 1u);
  EXPECT_EQ(env::get32(e.data(), env::kIvLength), 16u);
  EXPECT_EQ(env::get32(e.data(), env::kCipherLength), 64u);
  EXPECT_EQ(bytesAt(e, env::kSalt, 32), filled(32, '0'));
  EXPECT_EQ(bytesAt(e, env::kSalt + 32, 96), std::string(96, '\0'));
  EXPECT_EQ(bytesAt(e, env::kIv, 16), filled(16, 'A'));
  EXPECT_EQ(bytesAt(e, env::kIv + 16, 112), std::string(112, '\0'));
  EXPECT_EQ(bytesAt(e, env::kCipher, 64), filled(64, 'a'));
  EXPECT_EQ(bytesAt(e, 348, 3), std::string(3, '\0'));

  pb::PasswordData back;
  ASSERT_TRUE(back.ParseFromString(record.toProtobuf()));
  EXPECT_EQ(back.SerializeAsString(), message().SerializeAsString());
}

TEST(PasswordDataTest, AlgorithmIsAlwaysWrittenAsPbkdfAndIterationsAlwaysPresent) {
  pb::PasswordData m = message();
  m.set_algorithm(pb::PasswordData::PKCS5);
  m.clear_iterations();
  PasswordData record;
  record.fromProtobuf(m);
  // PKCS5 is kept as 0 in the envelope but comes back as PBKDF, so this field does not survive the
  // round trip. The cleared iterations are written out as an explicit 0.
  EXPECT_EQ(env::get32(record.getEnvelope().data(), env::kAlgorithm), 0u);
  EXPECT_EQ(record.getIterations(), 0u);
  pb::PasswordData back;
  ASSERT_TRUE(back.ParseFromString(record.toProtobuf()));
  EXPECT_EQ(back.algorithm(), pb::PasswordData::PBKDF);
  EXPECT_TRUE(back.has_iterations());
  EXPECT_EQ(back.iterations(), 0);
  EXPECT_TRUE(back.has_history());
}

TEST(PasswordDataTest, EmptyMessageGivesAnEmptyInitialisedEnvelope) {
  PasswordData record;
  record.fromProtobuf(pb::PasswordData::default_instance());
  EXPECT_TRUE(record.isInitialised());
  EXPECT_EQ(record.getEnvelope().size(), 287u);
  EXPECT_EQ(record.getSaltLength() + record.getIvLength() + record.getCipherLength(), 0u);
  // Never changed: it cannot be stored.
  auto f = failureOf([&] { record.toProtobuf(); });
  EXPECT_EQ(f.first, 9003u);
  EXPECT_EQ(f.second, "The last password change hasn't been set");
}

TEST(PasswordDataTest, OversizedSaltOrIvIsMalformedAndChangesNothing) {
  PasswordData record;
  record.fromProtobuf(message());
  const SecureBuffer before = record.getEnvelope();
  // 129 is one past the limit. With both lengths too large the salt is the one named, so it is
  // checked before the IV.
  struct Case {
    size_t iv, salt;
    const char* text;
  } cases[] = {{16, 129, "Password hash salt is larger than supported"},
               {129, 32, "Password hash IV is larger than supported"},
               {129, 129, "Password hash salt is larger than supported"}};
  for (const Case& c : cases) {
    auto f = failureOf([&] { record.fromProtobuf(message(c.iv, c.salt)); });
    EXPECT_EQ(f.first, 9006u);
    EXPECT_EQ(f.second, c.text);
    EXPECT_EQ(record.getEnvelope(), before);
  }
  record.fromProtobuf(message(128, 128));
  EXPECT_EQ(record.getSaltLength(), 128u);
}

TEST(PasswordDataTest, UninitialisedRecordRefusesToSerialise) {
  PasswordData record;
  // The record also has no last-change time, yet the text names the envelope: that check comes
  // first.
  auto f = failureOf([&] { record.toProtobuf(); });
  EXPECT_EQ(f.first, 9003u);
  EXPECT_EQ(f.second, "The password envelope has not been initialized");
  EXPECT_EQ(failureOf([&] { record.checkInitialised(); }).first, 9003u);
}

TEST(PasswordDataTest, SetEnvelopeChecksTheSizes) {
  auto envelope = [](size_t size, uint32_t cipher, uint32_t salt = 0, uint32_t iv = 0) {
    SecureBuffer b;
    b.resize(size, false);
    env::put32(b.data(), env::kCipherLength, cipher);
    env::put32(b.data(), env::kSaltLength, salt);
    env::put32(b.data(), env::kIvLength, iv);
    return b;
  };
  // An envelope of 287 bytes is refused here although fromProtobuf makes one from an empty
  // message, so that one cannot be passed back in. At 300 bytes the cipher length has to be
  // exactly 13; 0xFFFFFFFF + 287 would wrap to 286 in 32 bits, which does not fit either.
  struct Case {
    SecureBuffer envelope;
    const char* text;  // null: accepted
  } cases[] = {
      {envelope(287, 0), "Buffer too small"},
      // 300 = 13 + 287: the size every envelope has.
      {envelope(300, 12), "Buffer size incorrect"},
      {envelope(300, 14), "Buffer size incorrect"},
      {envelope(300, 13, 129), "Salt too large"},
      {envelope(300, 13, 0, 129), "IV too large"},
      {envelope(300, 0xFFFFFFFFu), "Buffer size incorrect"},
      {envelope(300, 13, 128, 128), nullptr},
  };
  for (const Case& c : cases) {
    PasswordData record;
    record.setHistory("h");
    record.setLastChanged(5);
    auto f = failureOf([&] { record.setEnvelope(c.envelope); });
    if (c.text == nullptr) {
      EXPECT_EQ(f.first, 0u) << f.second;
      EXPECT_TRUE(record.isInitialised());
      EXPECT_EQ(record.getEnvelope(), c.envelope);
      EXPECT_EQ(record.getHistory(), "h");
      EXPECT_EQ(record.getLastChanged(), 5);
    } else {
      EXPECT_EQ(f.first, 9002u);
      EXPECT_EQ(f.second, c.text);
      EXPECT_FALSE(record.isInitialised());
    }
  }
}

TEST(PasswordDataTest, TruncatedBytesParseIntoAPartialRecord) {
  std::string bytes = message().SerializeAsString();
  pb::PasswordData partial;
  partial.ParsePartialFromString(bytes.substr(0, 40));
  PasswordData record;
  record.fromProtobuf(partial);
  EXPECT_TRUE(record.isInitialised());
  // How much survives the cut is not checked, just that the envelope's size matches the cipher
  // length that did.
  EXPECT_EQ(record.getEnvelope().size(), record.getCipherLength() + 287u);
}

}  // namespace
