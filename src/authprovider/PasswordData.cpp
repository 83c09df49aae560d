/*
 * Converts the password record between the stored protobuf message and one binary envelope that
 * holds header fields, salt, IV and wrapped key. An envelope comes in through fromProtobuf or
 * setEnvelope, which both check its lengths before replacing the current one, and goes out through
 * toProtobuf and envelopeToMessage. After setEnvelope on a new record the last-change time must be
 * set before toProtobuf, which throws while it is 0.
 */
#include "authprovider/PasswordData.h"

#include <cstring>

#include "auth/PasswordEnvelope.h"
#include "base/Exceptions.h"
#include "framework/QL_trace.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"

namespace vyr::zph::authprovider {

namespace env = auth::envelope;
namespace pb = com::varnok::zph::protocolBuffers;
using base::SecureBuffer;

namespace {

// envelopeToMessage stores no key length, so fromProtobuf writes 32 into each envelope it builds.
constexpr uint32_t kStoredKeyLength = 32;

}  // namespace

void PasswordData::fromProtobuf(const pb::PasswordData& message) {
  QL_trace(u"vyr::zph::authprovider::PasswordData::fromProtobuf", 0);
  // Salt and IV go into fields of fixed size, so a longer one would be copied past its field.
  // Shorter ones are allowed, since the header records the real lengths.
  if (message.salt().size() > env::kSaltField)
    throw base::MalformedData("Password hash salt is larger than supported", ZPH_FILE, __LINE__);
  if (message.iv().size() > env::kIvField)
    throw base::MalformedData("Password hash IV is larger than supported", ZPH_FILE, __LINE__);
  const std::string& cipher = message.wrappedpkey();
  // Keeps the envelope's total size, and with it the cipher length in the header, within 32 bits.
  if (cipher.size() > UINT32_MAX - env::kOverhead)
    throw base::MalformedData("Password wrapped key is larger than supported", ZPH_FILE, __LINE__);

  // Filled apart from the members, so that the checks and the allocation are over before the old
  // envelope is replaced.
  SecureBuffer built;
  built.resize(cipher.size() + env::kOverhead, false);
  uint8_t* out = built.data();
  env::put32(out, env::kVersion, env::kEnvelopeVersion);
  env::put32(out, env::kSaltLength, static_cast<uint32_t>(message.salt().size()));
  env::put32(out, env::kIterations, static_cast<uint32_t>(message.iterations()));
  env::put32(out, env::kKeyLength, kStoredKeyLength);
  env::put32(out, env::kAlgorithm, static_cast<uint32_t>(message.algorithm()));
  env::put32(out, env::kIvLength, static_cast<uint32_t>(message.iv().size()));
  env::put32(out, env::kCipherLength, static_cast<uint32_t>(cipher.size()));
  std::memcpy(out + env::kSalt, message.salt().data(), message.salt().size());
  std::memcpy(out + env::kIv, message.iv().data(), message.iv().size());
  std::memcpy(out + env::kCipher, cipher.data(), cipher.size());

  m_envelope = std::move(built);
  m_history = message.history();
  m_lastChanged = message.lastchangeddatetime();
  m_initialised = true;
}

// The envelope must hold at least the whole header, because the lengths are read before they are
// compared with its size; toProtobuf ensures this through checkInitialised.
void PasswordData::envelopeToMessage(const SecureBuffer& envelope, int64_t lastChanged,
                                     const std::string& history, pb::PasswordData& message) {
  const uint8_t* in = envelope.data();
  const uint32_t saltLength = env::get32(in, env::kSaltLength);
  const uint32_t ivLength = env::get32(in, env::kIvLength);
  const uint32_t cipherLength = env::get32(in, env::kCipherLength);
  // Every way in checks these; a record that breaks them must not be read past its end.
  if (saltLength > env::kSaltField || ivLength > env::kIvField ||
      env::sizeFor(cipherLength) != envelope.size())
    throw base::MalformedData("The password envelope is inconsistent", ZPH_FILE, __LINE__);
  message.set_wrappedpkey(reinterpret_cast<const char*>(in + env::kCipher), cipherLength);
  message.set_iv(reinterpret_cast<const char*>(in + env::kIv), ivLength);
  message.set_salt(reinterpret_cast<const char*>(in + env::kSalt), saltLength);
  message.set_lastchangeddatetime(lastChanged);
  message.set_iterations(static_cast<int32_t>(env::get32(in, env::kIterations)));
  message.set_algorithm(pb::PasswordData::PBKDF);
  message.set_history(history);
}

std::string PasswordData::toProtobuf() const {
  QL_trace(u"vyr::zph::authprovider::PasswordData::toProtobuf", 0);
  checkInitialised();
  if (m_lastChanged == 0)
    throw base::InitialisationFailure("The last password change hasn't been set", ZPH_FILE,
                                      __LINE__);
  pb::PasswordData message;
  envelopeToMessage(m_envelope, m_lastChanged, m_history, message);
  std::string bytes;
  if (!message.SerializeToString(&bytes))
    throw base::GenericProtobufError("Could not serialize password data", ZPH_FILE, __LINE__);
  return bytes;
}

void PasswordData::setEnvelope(const SecureBuffer& envelope) {
  QL_trace(u"vyr::zph::authprovider::PasswordData::setEnvelope", 0);
  // Comes first because the next checks read the header. The extra 1 demands at least one byte of
  // wrapped key, which fromProtobuf does not.
  if (envelope.size() < env::kOverhead + 1)
    throw base::InvalidParameter("Buffer too small", ZPH_FILE, __LINE__);
  const uint8_t* in = envelope.data();
  if (env::get32(in, env::kSaltLength) > env::kSaltField)
    throw base::InvalidParameter("Salt too large", ZPH_FILE, __LINE__);
  if (env::get32(in, env::kIvLength) > env::kIvField)
    throw base::InvalidParameter("IV too large", ZPH_FILE, __LINE__);
  // An exact match, so trailing bytes are refused as well as a cut-off wrapped key.
  if (envelope.size() != env::sizeFor(env::get32(in, env::kCipherLength)))
    throw base::InvalidParameter("Buffer size incorrect", ZPH_FILE, __LINE__);
  m_envelope = envelope;
  m_initialised = true;
}

void PasswordData::checkInitialised() const {
  if (!m_initialised)
    throw base::InitialisationFailure("The password envelope has not been initialized", ZPH_FILE,
                                      __LINE__);
}

// Reads nothing from an envelope too short to hold the header, so the getters return 0 on an empty
// record.
uint32_t PasswordData::headerField(size_t offset) const {
  return m_envelope.size() < env::kCipher ? 0 : env::get32(m_envelope.data(), offset);
}

}  // namespace vyr::zph::authprovider
