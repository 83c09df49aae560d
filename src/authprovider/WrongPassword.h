// What the password credentials share about a failed unwrap and an invalidated envelope.
#pragma once

#include <cstddef>

#include "base/Exceptions.h"

namespace vyr::zph::authprovider {

// Written over an envelope's wrapped key and salt so that no password opens it again.
inline constexpr char kLockedBytes[] = "PasswordTokenIsLocked";
inline constexpr size_t kLockedLength = sizeof(kLockedBytes) - 1;

// A wrong password is PasswordDecryptionFailed caused by PasswordInvalid; the token wraps
// every other failure (no crypto module, a cipher failure, a damaged header) the same way,
// and those say nothing about the password.
inline bool isWrongPassword(const base::ExceptionStack& e) {
  return e.getErrorCode() == auth::PasswordDecryptionFailed::kCode && !e.getNested().empty() &&
         e.getNested().back().getErrorCode() == auth::PasswordInvalid::kCode;
}

}  // namespace vyr::zph::authprovider
