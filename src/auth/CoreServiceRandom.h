// Random numbers for the password token from the core service, through a client made in
// service mode on the first call. Must outlive the token it is given to, and is used on the
// token's thread only, as the client is.
#pragma once

#include <optional>

#include "auth/TokenParams.h"
#include "clients/JX_core_com.h"

namespace vyr::zph::auth {

class CoreServiceRandom final : public ICoreRandom {
 public:
  CoreServiceRandom() = default;
  CoreServiceRandom(const CoreServiceRandom&) = delete;
  CoreServiceRandom& operator=(const CoreServiceRandom&) = delete;

  // S_OK with 32 bytes, or the client's failure: the token then turns to the crypto module.
  LONG get_random_number(uint8_t (&out)[32]) override;

 private:
  // Made only when asked: a token that only unwraps never reaches the service.
  std::optional<JX_core_com> m_core;
};

}  // namespace vyr::zph::auth
