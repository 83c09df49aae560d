// A password token's Data column: the intermediate key wrapped under the password by the
// system's own password token, stored as the client reads it (a serialised PasswordData).
#pragma once

#include <cstdint>
#include <string>

#include "framework/QL_string.h"
#include "server/SecretBytes.h"

namespace zph::server {

// last_changed (ms since 1970) must not be 0: the client refuses such data. Throws on failure.
std::string password_token_data(const QL_string& password, const SecretBytes& intermediate_key,
                                int64_t last_changed);

}  // namespace zph::server
