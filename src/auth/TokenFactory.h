// The factories through which the credential controls obtain tokens. The caller owns the
// token and destroys it through the virtual destructor.
#pragma once

#include "auth/ITokenPwd.h"
#include "auth/ITokenScPki.h"
#include "auth/TokenParams.h"

namespace vyr::zph::auth {

// Type 1: a new TokenPassword; any other type: null.
ITokenPwd* createPasswordToken(const TokenParams& params, int type);
// Type 1: the CardOS smartcard token; any other type: null.
ITokenScPki* createSmartcardToken(const TokenParams& params, int type);

}  // namespace vyr::zph::auth
