// The smartcard token's interface. The card's private key opens the envelope, so an unwrap
// also records in the envelope which card key opened it; the control stores that reference so
// the next unwrap tries it first.
#pragma once

#include "auth/IToken.h"

namespace vyr::zph::auth {

class ITokenScPki : public IToken {
 public:
  // On success data is replaced and the envelope's card key reference is updated.
  virtual void unwrap(const QL_string& pin, base::SecureBuffer& envelope,
                      base::SecureBuffer& data) = 0;
  // On success der is replaced by the DER bytes of the card's certificate.
  virtual void getCertificate(const QL_string& pin, base::SecureBuffer& der) = 0;
  virtual bool changePin(const QL_string& oldPin, const QL_string& newPin) = 0;

  // A caller holding a const envelope gets no key reference back.
  void unwrap(const QL_string& pin, const base::SecureBuffer& envelope,
              base::SecureBuffer& data) final {
    base::SecureBuffer copy(envelope);
    unwrap(pin, copy, data);
  }
};

}  // namespace vyr::zph::auth
