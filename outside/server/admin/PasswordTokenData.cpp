#include "PasswordTokenData.h"

#include <stdexcept>

#include "auth/TokenPassword.h"
#include "authprovider/PasswordData.h"
#include "base/SecureBuffer.h"

namespace zph::server {

std::string password_token_data(const QL_string& password, const SecretBytes& intermediate_key,
                                int64_t last_changed) {
  if (last_changed == 0) throw std::invalid_argument("a password token needs a change time");
  // The default crypto settings; random bytes from the crypto module.
  vyr::zph::auth::TokenPassword token{vyr::zph::auth::TokenParams{}};
  const vyr::zph::base::SecureBuffer key(intermediate_key.data(), intermediate_key.size());
  vyr::zph::base::SecureBuffer envelope;
  token.wrap(password, key, envelope);
  vyr::zph::authprovider::PasswordData data;
  data.setEnvelope(envelope);
  data.setLastChanged(last_changed);
  return data.toProtobuf();
}

}  // namespace zph::server
