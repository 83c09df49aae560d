// The controller's state and the result of one authentication attempt.
#pragma once

#include <cstdint>

namespace vyr::zph::authprovider {

enum AuthState : int32_t {
  NO_USER = 0xAA01,
  USER_LOADED = 0xAA02,
  USER_AUTHENTICATED = 0xAA03,
};

enum AuthResult : int32_t {
  AUTH_SUCCESS = 1,
  AUTH_FAILED = 2,
  AUTH_CHANGE_USER = 3,
  AUTH_INVALID_USER = 4,
};

// Credential token types as the key assignments and key contexts name them.
enum TokenType : int32_t {
  TOKEN_PASSWORD = 1,
  TOKEN_SMARTCARD = 2,
  TOKEN_OS = 3,
};

}  // namespace vyr::zph::authprovider
