// A private root with the crypto module installed and loaded, for harnesses whose readers
// reach the module (key derivation, ciphers, RSA).
#pragma once

#include <cstdlib>

#include "CryptoModuleInstaller.h"
#include "FuzzInput.h"
#include "clients/Crypto_lib.h"

namespace zph_fuzz {

inline void makeCryptoRoot() {
  makeRoot();
  zph::cryptomodule::CryptoModuleInstaller().install_registered(
      u"C:\\Program Files\\Varnok\\Crypto", false);
  if (!Crypto_lib::init_crypto_lib()) std::abort();
}

}  // namespace zph_fuzz
