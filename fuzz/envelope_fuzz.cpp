// Feeds arbitrary bytes to the two envelope readers: the password token's unwrap (header
// checks, key derivation, decipher and check value) and the password record that keeps the
// envelope, then the smartcard envelope's header check and the opened payload's header.
// The first byte picks the reader. An envelope the checks pass must really hold what its
// header describes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CryptoRoot.h"
#include "auth/PasswordEnvelope.h"
#include "auth/Smartcard/TokenScHelper.h"
#include "auth/TokenPassword.h"
#include "authprovider/PasswordData.h"
#include "base/Context.h"
#include "base/ExceptionStack.h"
#include "base/SecureBuffer.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"

namespace env = vyr::zph::auth::envelope;
using vyr::zph::auth::TokenScHelper;
using vyr::zph::base::ExceptionStack;
using vyr::zph::base::SecureBuffer;

namespace {

// The derivation's cost grows with the count the envelope names, up to the token's own
// limit; that cost is the count's purpose, so counts far past the default are not fuzzed.
constexpr uint32_t kLargestFuzzedIterations = 20000;

void passwordEnvelope(const SecureBuffer& envelope) {
  if (envelope.size() >= env::kCipher &&
      env::get32(envelope.data(), env::kIterations) > kLargestFuzzedIterations)
    return;
  vyr::zph::auth::TokenParams params;
  SecureBuffer data;
  try {
    vyr::zph::auth::TokenPassword(params).unwrap(u"password", envelope, data);
  } catch (const ExceptionStack&) {
  }

  vyr::zph::authprovider::PasswordData record;
  try {
    record.setEnvelope(envelope);
  } catch (const ExceptionStack&) {
    return;
  }
  if (record.getEnvelope().size() != env::sizeFor(record.getCipherLength())) std::abort();
  record.setLastChanged(1);
  // The stored message keeps the fields the record reads back, so it reads back the same.
  const std::string stored = record.toProtobuf();
  com::varnok::zph::protocolBuffers::PasswordData message;
  if (!message.ParseFromString(stored)) std::abort();
  vyr::zph::authprovider::PasswordData again;
  again.fromProtobuf(message);
  if (!again.isInitialised() || again.toProtobuf() != stored) std::abort();
}

void smartcardEnvelope(const SecureBuffer& envelope) {
  vyr::zph::base::Context context;
  TokenScHelper helper(&context);
  try {
    const size_t size = helper.checkEnvelope(envelope);
    const uint8_t* in = envelope.data();
    const uint64_t chunkSize = env::get32(in, TokenScHelper::kChunkSizeOffset);
    const uint64_t chunkCount = env::get32(in, TokenScHelper::kChunkCountOffset);
    if (size != envelope.size() || chunkSize * chunkCount + TokenScHelper::kEnvelopeExtra > size)
      std::abort();
  } catch (const ExceptionStack&) {
  }
  SecureBuffer data;
  if (helper.stripPayloadHeader(envelope, data) &&
      data.size() + TokenScHelper::kPayloadHeaderLength != envelope.size())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zph_fuzz::makeCryptoRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  SecureBuffer envelope;
  if (size > 1) envelope.assign(data + 1, size - 1);
  if (data[0] & 1)
    smartcardEnvelope(envelope);
  else
    passwordEnvelope(envelope);
  return 0;
}
