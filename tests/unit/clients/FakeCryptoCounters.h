// The counters of the test crypto module (fake_module/), read through the installed module:
// the module the client loaded, since the same file opens the same loaded copy.
#pragma once

#include "platform/library.h"

namespace zph::test {

// The named counter ("fake_crypto_hash_calls", ...); -1 when the module or counter is missing.
inline int fakeCryptoCounter(const char* counter) {
  HMODULE module = LoadLibraryW(u"C:\\Program Files\\Varnok\\Crypto\\vyrcc64.dll");
  if (module == nullptr) return -1;
  auto read =
      reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(GetProcAddress(module, counter)));
  const int value = read != nullptr ? read() : -1;
  FreeLibrary(module);
  return value;
}

}  // namespace zph::test
