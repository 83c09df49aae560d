// The password token's interface.
#pragma once

#include "auth/IToken.h"

namespace vyr::zph::auth {

class ITokenPwd : public IToken {};

}  // namespace vyr::zph::auth
