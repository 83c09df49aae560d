#include "auth/TokenFactory.h"

#include <memory>

#include "auth/TokenPassword.h"
#include "base/Exceptions.h"
#include "framework/QL_trace.h"

namespace vyr::zph::auth {

ITokenPwd* createPasswordToken(const TokenParams& params, int type) {
  QL_trace(u"vyr::zph::auth::createPasswordToken", 0);
  if (type != 1) return nullptr;
  return std::make_unique<TokenPassword>(params).release();
}

ITokenScPki* createSmartcardToken(const TokenParams& params, int type) {
  QL_trace(u"vyr::zph::auth::createSmartcardToken", 0);
  if (type != 1) return nullptr;
  QL_trace_message(u"vyr::zph::auth::createSmartcardToken",
                   u"The smartcard token is not available in this build\n");
  throw base::NotImplemented("The smartcard token is not available", ZPH_FILE, __LINE__);
}

}  // namespace vyr::zph::auth
