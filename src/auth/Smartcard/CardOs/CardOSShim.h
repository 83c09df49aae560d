// The smartcard token the factory makes. On its first operation it asks the card for its
// version and makes the card token of that generation, to which it then passes every call.
#pragma once

#include <memory>

#include "auth/ITokenScPki.h"

namespace vyr::zph::base {
class Context;
}

namespace vyr::zph::auth {

class CardOSShim : public ITokenScPki {
 public:
  // The context is not owned and must outlive the token.
  explicit CardOSShim(base::Context* context);
  CardOSShim(const CardOSShim&) = delete;
  CardOSShim& operator=(const CardOSShim&) = delete;
  ~CardOSShim() override;

  int getType() override { return 2; }
  int getVersion() override { return 1; }
  void wrap(const QL_string& pin, const base::SecureBuffer& data,
            base::SecureBuffer& envelope) override;
  using ITokenScPki::unwrap;
  void unwrap(const QL_string& pin, base::SecureBuffer& envelope,
              base::SecureBuffer& data) override;
  void getCertificate(const QL_string& pin, base::SecureBuffer& der) override;
  bool changePin(const QL_string& oldPin, const QL_string& newPin) override;

  // The card token, made on the first call.
  ITokenScPki* getToken();

 private:
  std::unique_ptr<ITokenScPki> m_token;
  base::Context* m_context;
};

}  // namespace vyr::zph::auth
