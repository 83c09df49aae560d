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

// A smartcard token's RecoveryData: a serialised SmartcardRecoveryData whose authData is the
// recovery key wrapped under the recovery password as password_token_data makes it, created
// (ms since 1970, not 0) the start of the recovery period, with its limits and no attempts
// counted. Throws on failure.
std::string smartcard_recovery_data(const QL_string& password, const SecretBytes& recovery_key,
                                    int64_t created, int32_t warn_days, int32_t exp_days,
                                    int32_t exp_attempts);

}  // namespace zph::server
