// Feeds arbitrary text to the three Base64 decoders: the framework string's (to bytes and to
// text in a code page) and the user database's. Whatever a decoder reads must encode and
// decode again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzInput.h"
#include "framework/QL_string.h"
#include "platform/codepage.h"
#include "user/SqlHelpers.h"

namespace {

void frameworkDecoder(const std::u16string& text) {
  const QL_string input(text.c_str());
  uint8_t* bytes = nullptr;
  unsigned length = 0;
  if (!input.base64_to_bytes(&bytes, &length, 0)) std::abort();  // a text never fails
  const QL_string encoded(bytes, length, 0);
  uint8_t* again = nullptr;
  unsigned againLength = 0;
  if (!encoded.base64_to_bytes(&again, &againLength, 0)) std::abort();
  if (againLength != length || (length != 0 && std::memcmp(again, bytes, length) != 0))
    std::abort();
  QL_free_bytes(again, againLength);
  QL_free_bytes(bytes, length);

  input.base64_decode(CP_UTF8);
  input.base64_decode(CP_ACP);
}

void databaseDecoder(const std::string& text) {
  const std::string bytes = vyr::zph::user::base64Decode(text);
  if (vyr::zph::user::base64Decode(vyr::zph::user::base64Encode(bytes)) != bytes) std::abort();
  vyr::zph::user::base64DecodeWide(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  frameworkDecoder(zph_fuzz::wideText(data, size));
  databaseDecoder(zph_fuzz::narrowText(data, size));
  return 0;
}
