#include "auth/TokenPassword.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "auth/PasswordEnvelope.h"
#include "auth/Smartcard/CardOs/CardOSShim.h"
#include "auth/TokenFactory.h"
#include "base/Context.h"
#include "base/Exceptions.h"
#include "unit/clients/CryptoTestRoot.h"
#include "unit/clients/FakeCryptoCounters.h"

namespace {

using vyr::zph::auth::ICoreRandom;
using vyr::zph::auth::TokenParams;
using vyr::zph::auth::TokenPassword;
using vyr::zph::base::ExceptionStack;
using vyr::zph::base::SecureBuffer;
namespace env = vyr::zph::auth::envelope;

// Call k gives the bytes 32k, 32k+1, ... (mod 256); a failing source answers 1.
class ScriptedRandom : public ICoreRandom {
 public:
  explicit ScriptedRandom(bool works = true) : works_(works) {}
  LONG get_random_number(uint8_t (&out)[32]) override {
    if (!works_) return 1;
    for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(calls_ * 32 + i);
    ++calls_;
    return 0;
  }
  int calls_ = 0;

 private:
  bool works_;
};

std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

SecureBuffer bytes(size_t n, uint8_t first = 0) {
  SecureBuffer b;
  b.resize(n, false);
  for (size_t i = 0; i < n; ++i) b.at(i) = static_cast<uint8_t>(first + i);
  return b;
}

// The failure's code and its cause, the newest nested exception.
struct Failure {
  uint32_t code = 0;
  std::string message;
  uint32_t causeCode = 0;
  std::string causeName;
  std::string causeMessage;
  std::string name;
};

template <class Call>
Failure failureOf(Call&& call) {
  Failure f;
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const ExceptionStack& e) {
    f.code = e.getErrorCode();
    f.message = e.what();
    f.name = e.getName();
    if (!e.getNested().empty()) {
      f.causeCode = e.getNested().back().getErrorCode();
      f.causeName = e.getNested().back().getName();
      f.causeMessage = e.getNested().back().what();
    }
  }
  return f;
}

std::string referenceCipher(const std::u16string& password, const SecureBuffer& salt,
                            const SecureBuffer& iv, const SecureBuffer& data) {
  std::vector<uint8_t> pw;
  for (char16_t c : password) {
    pw.push_back(static_cast<uint8_t>(c & 0xFF));
    pw.push_back(static_cast<uint8_t>(c >> 8));
  }
  uint8_t key[32];
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw.data()), static_cast<int>(pw.size()),
                    salt.data(), static_cast<int>(salt.size()), 10000, EVP_sha256(), 32, key);
  std::vector<uint8_t> plain(data.data(), data.data() + data.size());
  plain.insert(plain.end(), TokenPassword::kCheckValue, TokenPassword::kCheckValue + 32);
  std::vector<uint8_t> out(plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  std::swap_ranges(out.end() - 32, out.end() - 16, out.end() - 16);
  return hex(out.data(), out.size());
}

class TokenPasswordTest : public zph::test::CryptoTestRoot {
 protected:
  void SetUp() override {
    CryptoTestRoot::SetUp();
    installModule();
    params_.coreRandom = &random_;
  }
  SecureBuffer wrap(const char16_t* password, const SecureBuffer& data) {
    TokenPassword token(params_);
    SecureBuffer envelope;
    token.wrap(password, data, envelope);
    return envelope;
  }
  Failure unwrapFailure(const SecureBuffer& envelope, const char16_t* password = u"secret") {
    SecureBuffer out(u"untouched");
    Failure f = failureOf([&] { TokenPassword(params_).unwrap(password, envelope, out); });
    EXPECT_TRUE(out.equals(SecureBuffer(u"untouched"))) << "output changed on failure";
    return f;
  }

  ScriptedRandom random_;
  TokenParams params_;
};

TEST_F(TokenPasswordTest, GoldenEnvelopeForFixedPasswordSaltAndIv) {
  SecureBuffer data = bytes(32);
  SecureBuffer envelope = wrap(u"correct horse", data);
  ASSERT_EQ(envelope.size(), 351u);
  const uint8_t* e = envelope.data();
  EXPECT_EQ(env::get32(e, env::kVersion), 1u);
  EXPECT_EQ(env::get32(e, env::kSaltLength), 32u);
  EXPECT_EQ(env::get32(e, env::kIterations), 10000u);
  EXPECT_EQ(env::get32(e, env::kKeyLength), 32u);
  EXPECT_EQ(env::get32(e, env::kAlgorithm), 1u) << "the derivation's result value";
  EXPECT_EQ(env::get32(e, env::kIvLength), 16u);
  EXPECT_EQ(env::get32(e, env::kCipherLength), 64u);
  // Salt from the first core-service call, IV from the first 16 bytes of the second.
  EXPECT_EQ(hex(e + env::kSalt, 32), hex(bytes(32, 0).data(), 32));
  EXPECT_EQ(hex(e + env::kIv, 16), hex(bytes(16, 32).data(), 16));
  EXPECT_EQ(std::vector<uint8_t>(e + env::kSalt + 32, e + env::kSaltLength),
            std::vector<uint8_t>(96, 0));
  EXPECT_EQ(std::vector<uint8_t>(e + env::kIv + 16, e + env::kIvLength),
            std::vector<uint8_t>(112, 0));
  EXPECT_EQ(std::vector<uint8_t>(e + 348, e + 351), std::vector<uint8_t>(3, 0));
  EXPECT_EQ(hex(e + env::kCipher, 64),
            "71d522c778f25b4f007ab4eb4d83bff1a54f4de7f7d92f6fc7dc922664dd581c"
            "d5b71dc7928090530eeab4b807ac0455106cd9b3c2805c896bc07e760048b41e");
  // The same bytes from OpenSSL alone: PBKDF2-HMAC-SHA-256 over the UTF-16LE password, then
  // AES-256-CBC over data and check value with the last two blocks swapped (CS3).
  EXPECT_EQ(hex(e + env::kCipher, 64),
            referenceCipher(u"correct horse", bytes(32, 0), bytes(16, 32), data));

  SecureBuffer out;
  TokenPassword(params_).unwrap(u"correct horse", envelope, out);
  EXPECT_EQ(out, data);
}

TEST_F(TokenPasswordTest, WrapThenUnwrapKeepsTheData) {
  for (size_t n : {0, 1, 15, 16, 33, 1000}) {
    SCOPED_TRACE(n);
    SecureBuffer data = n == 0 ? SecureBuffer() : bytes(n, 7);
    SecureBuffer envelope = wrap(u"pässwörd", data);
    EXPECT_EQ(envelope.size(), n + 32 + 287);
    SecureBuffer out(u"old");
    TokenPassword(params_).unwrap(u"pässwörd", envelope, out);
    EXPECT_EQ(out, data);
  }
}

TEST_F(TokenPasswordTest, KeyLengthIsCappedAt512) {
  params_.settings.keyLength = 600;
  SecureBuffer data = bytes(32);
  SecureBuffer envelope = wrap(u"pw", data);
  EXPECT_EQ(env::get32(envelope.data(), env::kKeyLength), 512u);
  SecureBuffer out;
  TokenPassword(params_).unwrap(u"pw", envelope, out);
  EXPECT_EQ(out, data);
}

TEST_F(TokenPasswordTest, WrongPasswordIsPasswordInvalid) {
  SecureBuffer envelope = wrap(u"secret", bytes(32));
  Failure f = unwrapFailure(envelope, u"Secret");
  EXPECT_EQ(f.code, 9605u);
  EXPECT_EQ(f.message, "Password unwrap operation failed");
  EXPECT_EQ(f.causeCode, 9600u);
  EXPECT_EQ(f.causeName, "PasswordInvalid");
  EXPECT_EQ(f.causeMessage, "Unable to decrypt key with password provided");
}

TEST_F(TokenPasswordTest, TamperedCheckValueIsPasswordInvalid) {
  SecureBuffer envelope = wrap(u"secret", bytes(32));
  envelope.at(env::kCipher + 63) ^= 0x01;  // inside the sealed check value
  Failure f = unwrapFailure(envelope);
  EXPECT_EQ(f.code, 9605u);
  EXPECT_EQ(f.causeCode, 9600u);
}

TEST_F(TokenPasswordTest, DamagedHeadersAreInvalidEnvelopes) {
  const SecureBuffer good = wrap(u"secret", bytes(32));
  struct Case {
    const char* name;
    size_t offset;  // 0: truncate to `value` bytes instead
    uint32_t value;
    uint32_t cause;
  };
  const Case cases[] = {
      {"salt length 129", env::kSaltLength, 129, 9410},
      {"key length 513", env::kKeyLength, 513, 9410},
      {"key length 16", env::kKeyLength, 16, 9410},
      {"key length 1", env::kKeyLength, 1, 9410},
      {"IV length 129", env::kIvLength, 129, 9410},
      {"cipher length 0", env::kCipherLength, 0, 9410},
      {"cipher length past the end", env::kCipherLength, 68, 9410},
      {"cipher length wrapping", env::kCipherLength, 0xFFFFFFFFu, 9410},
      {"cipher length 0xFFFFFEE4", env::kCipherLength, 0xFFFFFEE4u, 9410},
      {"truncated to 283", 0, 283, 9410},
      {"truncated cipher", 0, 340, 9410},
      {"salt length 0", env::kSaltLength, 0, 9202},
      {"IV length 0", env::kIvLength, 0, 9202},
      {"key length 0", env::kKeyLength, 0, 9002},
      {"cipher shorter than the check value", env::kCipherLength, 21, 9600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecureBuffer envelope(good);
    if (c.offset == 0)
      envelope.shrink(c.value);
    else
      env::put32(envelope.data(), c.offset, c.value);
    Failure f = unwrapFailure(envelope);
    EXPECT_EQ(f.code, 9605u);
    EXPECT_EQ(f.causeCode, c.cause) << f.causeMessage;
    if (c.cause == 9410) {
      EXPECT_EQ(f.causeMessage, "Invalid envelope configuration");
    }
  }
}

// The count comes from stored data: 2^31-1 rounds held the CPU for minutes. A count far
// above any written is refused before the module is asked to derive anything.
TEST_F(TokenPasswordTest, IterationCountsAboveTheBoundAreInvalidEnvelopes) {
  Crypto_lib::forget_module_for_testing();
  installFakeModule();
  const SecureBuffer good = wrap(u"secret", bytes(32));
  // The module answers at once, so an accepted count costs nothing here.
  setenv("ZPH_FAKE_CRYPTO_MODE", "hash_fails", 1);
  struct Case {
    uint32_t iterations;
    uint32_t cause;
    bool derived;
  };
  const Case cases[] = {
      {10000000, 9002, true},      // the bound itself is accepted
      {10000001, 9410, false},     // just above it
      {0x7FFFFFFFu, 9410, false},  // what held the CPU
      {0x80000000u, 9410, false},  // negative as a signed count
      {0xFFFFFFFFu, 9410, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iterations);
    SecureBuffer envelope(good);
    env::put32(envelope.data(), env::kIterations, c.iterations);
    const int callsBefore = zph::test::fakeCryptoCounter("fake_crypto_hash_calls");
    ASSERT_GE(callsBefore, 0);
    Failure f = unwrapFailure(envelope);
    EXPECT_EQ(f.code, 9605u);
    EXPECT_EQ(f.causeCode, c.cause) << f.causeMessage;
    const int calls = zph::test::fakeCryptoCounter("fake_crypto_hash_calls") - callsBefore;
    EXPECT_EQ(calls, c.derived ? 1 : 0);
    if (c.derived) {
      EXPECT_EQ(zph::test::fakeCryptoCounter("fake_crypto_last_iterations"),
                static_cast<int>(c.iterations));
    } else {
      EXPECT_EQ(f.causeMessage, "Invalid envelope configuration");
    }
  }
}

TEST_F(TokenPasswordTest, CoreServiceRefusingRandomFallsBackToTheModule) {
  ScriptedRandom refusing(false);
  params_.coreRandom = &refusing;
  SecureBuffer data = bytes(32);
  SecureBuffer envelope = wrap(u"pw", data);
  EXPECT_EQ(envelope.size(), 351u);
  EXPECT_NE(hex(envelope.data() + env::kSalt, 32), std::string(64, '0'));
  SecureBuffer out;
  TokenPassword(params_).unwrap(u"pw", envelope, out);
  EXPECT_EQ(out, data);

  params_.coreRandom = nullptr;
  EXPECT_EQ(wrap(u"pw", data).size(), 351u);
}

TEST_F(TokenPasswordTest, NoRandomSourceIsAPlainRandomFailure) {
  ScriptedRandom refusing(false);
  params_.coreRandom = &refusing;
  std::filesystem::remove_all(installPath());
  Crypto_lib::forget_module_for_testing();
  SecureBuffer envelope(u"untouched");
  Failure f = failureOf([&] { TokenPassword(params_).wrap(u"pw", bytes(32), envelope); });
  EXPECT_EQ(f.code, 9610u);
  EXPECT_EQ(f.message, "Random generator failed");
  EXPECT_EQ(f.name, "PasswordRandomGenFailed");
  EXPECT_EQ(f.causeCode, 0u) << "not wrapped";
  EXPECT_TRUE(envelope.equals(SecureBuffer(u"untouched")));
}

TEST_F(TokenPasswordTest, MissingModuleFailsWithItsOwnCause) {
  SecureBuffer envelope = wrap(u"secret", bytes(32));
  std::filesystem::remove_all(installPath());
  Crypto_lib::forget_module_for_testing();
  Failure f = unwrapFailure(envelope);
  EXPECT_EQ(f.code, 9605u);
  EXPECT_EQ(f.causeCode, 9002u) << "no key could be derived; not a wrong password";
  EXPECT_EQ(f.causeMessage, "Empty data buffer");

  SecureBuffer out(u"untouched");
  Failure w = failureOf([&] { TokenPassword(params_).wrap(u"secret", bytes(32), out); });
  EXPECT_EQ(w.code, 9604u);
  EXPECT_EQ(w.message, "Password wrap operation failed");
  EXPECT_EQ(w.causeCode, 9002u);
  EXPECT_TRUE(out.equals(SecureBuffer(u"untouched")));
}

TEST_F(TokenPasswordTest, CipherFailuresAreNotWrongPasswords) {
  Crypto_lib::forget_module_for_testing();
  installFakeModule();
  SecureBuffer envelope = wrap(u"secret", bytes(32));
  setenv("ZPH_FAKE_CRYPTO_MODE", "cipher_fails", 1);

  SecureBuffer out(u"untouched");
  Failure w = failureOf([&] { TokenPassword(params_).wrap(u"secret", bytes(32), out); });
  EXPECT_EQ(w.code, 9604u);
  EXPECT_EQ(w.message, "Password wrap operation failed");
  EXPECT_EQ(w.causeCode, 9604u);
  EXPECT_EQ(w.causeMessage, "Password encrypt operation failed");
  EXPECT_TRUE(out.equals(SecureBuffer(u"untouched")));

  Failure u = unwrapFailure(envelope);
  EXPECT_EQ(u.code, 9605u);
  EXPECT_EQ(u.causeCode, 9605u);
  EXPECT_EQ(u.causeMessage, "Password decrypt operation failed");
}

TEST_F(TokenPasswordTest, KeyShorterThanTheCipherKeyIsRefused) {
  params_.settings.keyLength = 16;
  SecureBuffer out;
  Failure w = failureOf([&] { TokenPassword(params_).wrap(u"pw", bytes(32), out); });
  EXPECT_EQ(w.code, 9604u);
  EXPECT_EQ(w.causeMessage, "Password encrypt operation failed");
}

TEST(TokenFactoryTest, TypesOtherThanOneGiveNull) {
  TokenParams params;
  std::unique_ptr<vyr::zph::auth::ITokenPwd> token(vyr::zph::auth::createPasswordToken(params, 1));
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->getType(), 1);
  EXPECT_EQ(token->getVersion(), 1);
  EXPECT_NE(dynamic_cast<TokenPassword*>(token.get()), nullptr);
  EXPECT_EQ(vyr::zph::auth::createPasswordToken(params, 0), nullptr);
  EXPECT_EQ(vyr::zph::auth::createPasswordToken(params, 2), nullptr);
  EXPECT_EQ(vyr::zph::auth::createSmartcardToken(params, 0), nullptr);
  EXPECT_EQ(vyr::zph::auth::createSmartcardToken(params, 2), nullptr);
}

TEST(TokenFactoryTest, SmartcardTypeOneIsTheCardShimOnTheGivenContext) {
  vyr::zph::base::Context context;
  TokenParams params;
  params.context = &context;
  // Made without touching a card: the card class is chosen on the first operation.
  std::unique_ptr<vyr::zph::auth::ITokenScPki> token(
      vyr::zph::auth::createSmartcardToken(params, 1));
  ASSERT_NE(token, nullptr);
  EXPECT_NE(dynamic_cast<vyr::zph::auth::CardOSShim*>(token.get()), nullptr);
  EXPECT_EQ(token->getType(), 2);
  EXPECT_EQ(token->getVersion(), 1);
}

}  // namespace
