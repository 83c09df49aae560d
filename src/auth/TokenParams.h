// What a new token works with. The crypto settings are the context's (iterations, salt and
// key length); until the context exists its owner fills them in from the same defaults.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace vyr::zph::base {
class Context;
}

namespace vyr::zph::auth {

struct TokenCryptoSettings {
  int iterations = 10000;
  int saltLength = 32;
  int keyLength = 32;
};

// The core service's random numbers: one call gives 32 bytes; a non-zero result is failure.
class ICoreRandom {
 public:
  virtual ~ICoreRandom() = default;
  virtual LONG get_random_number(uint8_t (&out)[32]) = 0;
};

struct TokenParams {
  TokenCryptoSettings settings;
  // Not owned; must outlive the token. Null: the crypto module alone gives random bytes.
  ICoreRandom* coreRandom = nullptr;
  // Not owned; must outlive the token. The smartcard tokens read the silent flag from it and
  // record the reader they used in it; the password token does not use it.
  base::Context* context = nullptr;
};

}  // namespace vyr::zph::auth
