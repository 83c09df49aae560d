// Feeds arbitrary wide text to the provider's readers of the host's documents after the XML
// loader: the get_dc_response check and the key constraints (key ids through QL_guid, the
// key context). Every key id reads as a GUID whose text reads back as the same GUID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "authprovider/AuthProvider.h"
#include "clients/JX_key_id.h"
#include "framework/QL_guid.h"

using vyr::zph::authprovider::AuthProvider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = zph_fuzz::wideText(data, size);
  AuthProvider::is_get_dc_response(text.c_str());
  std::vector<JX_key_id> keys;
  AuthProvider::get_keys_in_constraints(text.c_str(), keys);

  // The id attribute alone, as QL_guid reads it in both widths.
  const QL_guid wide(text.c_str());
  const QL_guid again(wide.wstr());
  if (std::memcmp(static_cast<const GUID*>(&wide), static_cast<const GUID*>(&again), sizeof(GUID)) != 0)
    std::abort();
  const std::string narrow(reinterpret_cast<const char*>(data), size);
  const QL_guid fromNarrow(narrow.c_str());
  if (std::strcmp(fromNarrow.str(), QL_guid(fromNarrow.str()).str()) != 0) std::abort();
  return 0;
}
