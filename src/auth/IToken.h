// A credential token: seals data under a secret into a versioned envelope and opens it again.
#pragma once

#include "base/SecureBuffer.h"
#include "framework/QL_string.h"

namespace vyr::zph::auth {

class IToken {
 public:
  virtual int getType() = 0;     // 1 password, 2 smartcard
  virtual int getVersion() = 0;  // the envelope version the token writes
  virtual ~IToken() = default;
  // On success envelope is replaced by the new envelope; on failure it is left as it was.
  virtual void wrap(const QL_string& secret, const base::SecureBuffer& data,
                    base::SecureBuffer& envelope) = 0;
  // On success data is replaced by the unwrapped data; on failure it is left as it was.
  virtual void unwrap(const QL_string& secret, const base::SecureBuffer& envelope,
                      base::SecureBuffer& data) = 0;
};

}  // namespace vyr::zph::auth
