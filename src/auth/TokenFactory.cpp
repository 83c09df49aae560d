#include "auth/TokenFactory.h"

#include <memory>

#include "auth/Smartcard/CardOs/CardOSShim.h"
#include "auth/TokenPassword.h"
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
  return std::make_unique<CardOSShim>(params.context).release();
}

}  // namespace vyr::zph::auth
