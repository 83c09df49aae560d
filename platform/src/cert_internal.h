// Shared by the certificate context, chain and revocation code.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "platform/cert_stores.h"
#include "platform/wincrypt.h"

namespace zph::platform::certs {

struct X509StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;
struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// The decoded certificate of a context made here; null for any other pointer.
X509* decoded(PCCERT_CONTEXT context);
// A new context holding a copy of the certificate's encoding.
PCCERT_CONTEXT context_for(X509* certificate);

// The certificates of the named store of the machine and, for the user's engine, of the
// process user.
X509Stack load_store(const char* store, bool user);
// Trust anchors of the Root stores, with the check time set to unix_seconds.
X509StorePtr trust_store(bool user, int64_t unix_seconds);

// Now on the platform clock, in whole seconds.
int64_t now_seconds();

}  // namespace zph::platform::certs
