// The password token: PKCS #5 derives a key from the password, and the crypto module's
// cipher seals the data followed by a fixed check value. The right password is recognised by
// finding the check value again. The token keeps no secret between calls.
#pragma once

#include <cstdint>

#include "auth/ITokenPwd.h"
#include "auth/TokenParams.h"

namespace vyr::zph::auth {

class TokenPassword : public ITokenPwd {
 public:
  explicit TokenPassword(const TokenParams& params);

  int getType() override { return 1; }
  int getVersion() override { return 1; }
  void wrap(const QL_string& password, const base::SecureBuffer& data,
            base::SecureBuffer& envelope) override;
  void unwrap(const QL_string& password, const base::SecureBuffer& envelope,
              base::SecureBuffer& data) override;

  // The 32 printable characters sealed after the data; stored envelopes depend on them.
  static const char kCheckValue[33];

 private:
  void wrapSteps(const QL_string& password, const base::SecureBuffer& data,
                 base::SecureBuffer& envelope);
  void unwrapSteps(const QL_string& password, const base::SecureBuffer& envelope,
                   base::SecureBuffer& data);
  // n random bytes: the core service's first, the crypto module's when it gives too few.
  void randomBytes(base::SecureBuffer& out, uint32_t n);
  // key stays empty when the derivation fails.
  void deriveKey(const QL_string& password, const base::SecureBuffer& salt,
                 base::SecureBuffer& key);

  TokenParams m_params;
  int32_t m_iterationCount = 0;
  uint32_t m_saltLength = 0;
  uint32_t m_keyLength = 0;
  uint32_t m_ivLength = 0;
  uint32_t m_cipherLength = 0;
  int32_t m_algorithmValue = 0;
};

}  // namespace vyr::zph::auth
