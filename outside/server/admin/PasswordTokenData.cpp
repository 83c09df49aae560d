/*
 * Builds the serialised envelopes that let a password open a random key. The smartcard recovery
 * form takes a password token envelope and adds its limits and counters around it.
 */
#include "PasswordTokenData.h"

#include <stdexcept>

#include "auth/TokenPassword.h"
#include "authprovider/PasswordData.h"
#include "base/SecureBuffer.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"

namespace zph::server {

std::string password_token_data(const QL_string& password, const SecretBytes& intermediate_key,
                                int64_t last_changed) {
  if (last_changed == 0) throw std::invalid_argument("a password token needs a change time");
  // The default crypto settings; random bytes from the crypto module.
  vyr::zph::auth::TokenPassword token{vyr::zph::auth::TokenParams{}};
  const vyr::zph::base::SecureBuffer key(intermediate_key.data(), intermediate_key.size());
  vyr::zph::base::SecureBuffer envelope;
  // Only the envelope goes into the result. The caller has to keep the intermediate key itself if
  // it wants to wrap more keys under it later.
  token.wrap(password, key, envelope);
  vyr::zph::authprovider::PasswordData data;
  data.setEnvelope(envelope);
  data.setLastChanged(last_changed);
  return data.toProtobuf();
}

std::string smartcard_recovery_data(const QL_string& password, const SecretBytes& recovery_key,
                                    int64_t created, int32_t warn_days, int32_t exp_days,
                                    int32_t exp_attempts) {
  com::varnok::zph::protocolBuffers::SmartcardRecoveryData data;
  // The envelope arrives as serialised bytes and is parsed back into the nested message. The
  // creation time thus appears twice, as the envelope's change time and as the start of the
  // recovery period, and both must agree.
  if (!data.mutable_authdata()->ParseFromString(
          password_token_data(password, recovery_key, created)))
    throw std::runtime_error("the recovery password's envelope does not parse");
  data.set_warndays(warn_days);
  data.set_expdays(exp_days);
  data.set_expattempts(exp_attempts);
  data.set_recoverytokencreationtime(created);
  data.set_failedattempts(0);
  data.set_usedattempts(0);
  return data.SerializeAsString();
}

}  // namespace zph::server
