// Feeds arbitrary bytes to the platform's readers of the small files under the root, as the
// file each reads: platform.conf (the settings), the accounts file (the account lookups)
// and a certificate-store file (the store listing and the chain engine's stores). The first
// byte picks the file; each input starts from a root without it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "platform/cert_stores.h"
#include "platform/identity.h"
#include "platform/settings.h"

namespace {

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void settings(const std::string& path, const uint8_t* data, size_t size) {
  writeFile(path, data, size);
  zph::platform::reset_root();
  zph::platform::setting("dialogs.script");
  zph::platform::setting_or("clock", "real");
  std::remove(path.c_str());
  zph::platform::reset_root();
}

void accounts(const std::string& path, const uint8_t* data, size_t size) {
  writeFile(path, data, size);
  for (const zph::platform::Account& account : zph::platform::known_accounts()) {
    zph::platform::find_account_by_sid(account.sid);
    zph::platform::find_account_by_name(account.domain + u"\\" + account.user);
  }
  zph::platform::find_account_by_name(u"SYSTEM");
  std::remove(path.c_str());
}

void storeFile(const uint8_t* data, size_t size) {
  const std::string path =
      zph::platform::root_subdir("certstores/LocalMachine/Root") + "/fuzz.der";
  writeFile(path, data, size);
  for (const std::vector<BYTE>& der :
       zph::platform::store_certificates(zph::platform::CertStoreLocation::LocalMachine, "Root"))
    if (der.empty()) std::abort();
  std::remove(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zph_fuzz::makeRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string root = zph::platform::root();
  switch (data[0] % 3) {
    case 0:
      settings(root + "/platform.conf", data + 1, size - 1);
      break;
    case 1:
      accounts(root + "/accounts", data + 1, size - 1);
      break;
    default:
      storeFile(data + 1, size - 1);
      break;
  }
  return 0;
}
