// The settings a context starts from: the crypto settings of new envelopes, the user
// database's path and the smartcard tokens' silent flag.
#pragma once

#include <string>

#include "framework/QL_path.h"

namespace vyr::zph::base {

struct ContextDefaults {
  ContextDefaults();

  // The user database under the common application-data folder, in the ANSI code page.
  // Without a folder the path is empty, never relative: a relative path would open whatever
  // file another user had planted in the current folder, and an empty path fails to open.
  static std::string databasePathUnder(const QL_path& folder);

  int iterations = 10000;  // of the password key derivation
  int saltLength = 32;     // bytes
  int keyLength = 32;      // bytes
  std::string databasePath;
  // Smartcard tokens read the certificate and wrap without a PIN verification.
  bool silent = false;
};

}  // namespace vyr::zph::base
