// The keys the vault holds, read through the driver's own listing request as any component
// would: GUID, name and owner only. Secrets in the reply are wiped with it.
#pragma once

#include <string>
#include <vector>

namespace zph::host {

struct ListedKey {
  std::string guid;  // braced, upper case
  std::string name;
};

class VaultListing {
 public:
  // False with message when the vault cannot be reached or answers nonsense.
  static bool read(std::vector<ListedKey>& keys, std::string& message);
  // "2 keys: {..} name, {..} name" or "no keys".
  static std::string describe(const std::vector<ListedKey>& keys);
};

}  // namespace zph::host
