#include "auth/TokenPassword.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "auth/PasswordEnvelope.h"
#include "base/Exceptions.h"
#include "clients/Crypto_lib.h"
#include "framework/QL_trace.h"

namespace vyr::zph::auth {

using base::ExceptionStack;
using base::SecureBuffer;
namespace env = envelope;

const char TokenPassword::kCheckValue[33] = "ZPH-password-envelope-check-v1.0";

namespace {

constexpr size_t kCheckLength = sizeof(TokenPassword::kCheckValue) - 1;
static_assert(kCheckLength == 32, "the check value has 32 characters");
constexpr uint32_t kMaxKeyLength = 512;
constexpr uint32_t kMinKeyLength = 32;
constexpr uint32_t kIvLength = 16;
// Far above any count written (10000 by default). The count is read from stored data, and
// 2^31-1 rounds held the CPU for minutes.
constexpr uint32_t kMaxIterations = 10000000;
constexpr size_t kCoreRandomChunk = 32;

}  // namespace

TokenPassword::TokenPassword(const TokenParams& params) : m_params(params) {}

void TokenPassword::wrap(const QL_string& password, const SecureBuffer& data,
                         SecureBuffer& envelope) {
  QL_trace(u"vyr::zph::auth::TokenPassword::wrap", 0);
  try {
    wrapSteps(password, data, envelope);
  } catch (ExceptionStack& e) {
    if (e.getErrorCode() == PasswordRandomGenFailed::kCode) throw ExceptionStack(e);
    throw PasswordEncryptionFailed(e, "Password wrap operation failed", ZPH_FILE, __LINE__);
  } catch (...) {
    throw PasswordEncryptionFailed("Unexpected error. Token operation aborted", ZPH_FILE, __LINE__);
  }
}

void TokenPassword::unwrap(const QL_string& password, const SecureBuffer& envelope,
                           SecureBuffer& data) {
  QL_trace(u"vyr::zph::auth::TokenPassword::unwrap", 0);
  try {
    unwrapSteps(password, envelope, data);
  } catch (ExceptionStack& e) {
    throw PasswordDecryptionFailed(e, "Password unwrap operation failed", ZPH_FILE, __LINE__);
  } catch (...) {
    throw PasswordDecryptionFailed("Unexpected error. Token operation aborted", ZPH_FILE, __LINE__);
  }
}

void TokenPassword::wrapSteps(const QL_string& password, const SecureBuffer& data,
                              SecureBuffer& envelope) {
  m_iterationCount = m_params.settings.iterations;
  m_saltLength = static_cast<uint32_t>(m_params.settings.saltLength);
  m_keyLength = std::min(static_cast<uint32_t>(m_params.settings.keyLength), kMaxKeyLength);
  m_ivLength = kIvLength;
  m_algorithmValue = 0;
  m_cipherLength = 0;

  // The salt must fit its field; the derivation itself takes at most 32 bytes.
  if (m_saltLength > env::kSaltField)
    throw InvalidParameter("Salt length too large", ZPH_FILE, __LINE__);
  SecureBuffer salt;
  if (m_saltLength != 0) randomBytes(salt, m_saltLength);

  SecureBuffer key;
  if (!salt.isEmpty() && m_keyLength != 0) deriveKey(password, salt, key);

  SecureBuffer plaintext(data);
  plaintext.append(kCheckValue, kCheckLength);

  if (key.isEmpty() || plaintext.isEmpty() || m_ivLength == 0)
    throw InvalidParameter("Empty data buffer", ZPH_FILE, __LINE__);
  SecureBuffer iv;
  randomBytes(iv, m_ivLength);
  SecureBuffer cipher(plaintext);
  // Keys under the cipher's 32 bytes are refused by the client.
  if (cipher.size() > UINT32_MAX - env::kOverhead ||
      !Crypto_lib::lib_encrypt_buffer(key.data(), key.size(), iv.data(), iv.size(), cipher.data(),
                                      cipher.size()))
    throw PasswordEncryptionFailed("Password encrypt operation failed", ZPH_FILE, __LINE__);
  m_cipherLength = static_cast<uint32_t>(cipher.size());

  SecureBuffer built;
  built.resize(env::sizeFor(m_cipherLength), false);
  uint8_t* out = built.data();
  env::put32(out, env::kVersion, env::kEnvelopeVersion);
  env::put32(out, env::kSaltLength, m_saltLength);
  env::put32(out, env::kIterations, static_cast<uint32_t>(m_iterationCount));
  env::put32(out, env::kKeyLength, m_keyLength);
  env::put32(out, env::kAlgorithm, static_cast<uint32_t>(m_algorithmValue));
  env::put32(out, env::kIvLength, m_ivLength);
  env::put32(out, env::kCipherLength, m_cipherLength);
  std::memcpy(out + env::kSalt, salt.data(), salt.size());
  std::memcpy(out + env::kIv, iv.data(), iv.size());
  std::memcpy(out + env::kCipher, cipher.data(), cipher.size());
  envelope = std::move(built);
}

void TokenPassword::unwrapSteps(const QL_string& password, const SecureBuffer& envelope,
                                SecureBuffer& data) {
  const size_t size = envelope.size();
  if (size < env::kCipher)
    throw PasswordEnvInvalid("Invalid envelope configuration", ZPH_FILE, __LINE__);
  const uint8_t* in = envelope.data();
  m_saltLength = env::get32(in, env::kSaltLength);
  m_iterationCount = static_cast<int32_t>(env::get32(in, env::kIterations));
  m_keyLength = env::get32(in, env::kKeyLength);
  m_algorithmValue = static_cast<int32_t>(env::get32(in, env::kAlgorithm));
  m_ivLength = env::get32(in, env::kIvLength);
  m_cipherLength = env::get32(in, env::kCipherLength);

  // In 64 bits: a cipher length near 2^32 must not wrap past the size check.
  const uint64_t needed = static_cast<uint64_t>(env::kCipher) + m_cipherLength;
  // Unsigned, as every other field: a count that is negative as an int is refused too.
  if (m_saltLength > env::kSaltField || static_cast<uint32_t>(m_iterationCount) > kMaxIterations ||
      m_keyLength > kMaxKeyLength || (m_keyLength != 0 && m_keyLength < kMinKeyLength) ||
      m_ivLength > env::kIvField || m_cipherLength == 0 || needed > size)
    throw PasswordEnvInvalid("Invalid envelope configuration", ZPH_FILE, __LINE__);

  SecureBuffer cipher(in + env::kCipher, m_cipherLength);
  SecureBuffer salt(in + env::kSalt, m_saltLength);
  SecureBuffer iv(in + env::kIv, m_ivLength);

  SecureBuffer key;
  deriveKey(password, salt, key);
  if (key.isEmpty() || cipher.isEmpty() || iv.isEmpty())
    throw InvalidParameter("Empty data buffer", ZPH_FILE, __LINE__);

  // Too short to hold the check value (an invalidated token): no password opens it.
  if (cipher.size() < kCheckLength)
    throw PasswordInvalid("Unable to decrypt key with password provided", ZPH_FILE, __LINE__);
  SecureBuffer plaintext(cipher);
  // A failure of the cipher itself says nothing about the password.
  if (!Crypto_lib::lib_decrypt_buffer(key.data(), key.size(), iv.data(), iv.size(),
                                      plaintext.data(), plaintext.size()))
    throw PasswordDecryptionFailed("Password decrypt operation failed", ZPH_FILE, __LINE__);
  const size_t dataLength = plaintext.size() - kCheckLength;
  if (CRYPTO_memcmp(plaintext.data() + dataLength, kCheckValue, kCheckLength) != 0)
    throw PasswordInvalid("Unable to decrypt key with password provided", ZPH_FILE, __LINE__);
  if (dataLength == 0)
    plaintext.clear();
  else
    plaintext.shrink(dataLength);
  data = std::move(plaintext);
}

void TokenPassword::randomBytes(SecureBuffer& out, uint32_t n) {
  out.clear();
  if (m_params.coreRandom != nullptr) {
    uint8_t chunk[kCoreRandomChunk];
    while (out.size() < n) {
      if (m_params.coreRandom->get_random_number(chunk) != 0) break;
      out.append(chunk, std::min(kCoreRandomChunk, n - out.size()));
    }
    OPENSSL_cleanse(chunk, sizeof(chunk));
  }
  if (out.size() == n) return;
  out.resize(n, true);
  if (!Crypto_lib::generate_random_bytes(out.data(), n))
    throw PasswordRandomGenFailed("Random generator failed", ZPH_FILE, __LINE__);
}

void TokenPassword::deriveKey(const QL_string& password, const SecureBuffer& salt,
                              SecureBuffer& key) {
  key.clear();
  if (m_keyLength == 0 || m_keyLength > kMaxKeyLength || salt.isEmpty()) return;
  SecureBuffer derived;
  derived.resize(m_keyLength, false);
  int algorithmValue = 0;
  if (!Crypto_lib::generate_hash(password.wstr(), m_iterationCount, salt.data(), salt.size(),
                                 m_keyLength, &algorithmValue, derived.data()))
    return;
  m_algorithmValue = algorithmValue;
  key = std::move(derived);
}

}  // namespace vyr::zph::auth
