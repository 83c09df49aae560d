// Reply documents of the core service, as wide texts in the form its clients read: the
// declaration, then the result elements.
#pragma once

#include <string>

namespace zph::host {

// A `value` element with the text.
std::u16string value_reply(const std::u16string& text);
// An "asymKkeyPair" element whose `publicKey` and `privateKey` carry the Base64 values.
// The result holds the private key: the caller wipes it.
std::u16string key_pair_reply(const std::string& public_base64, const std::string& private_base64);

}  // namespace zph::host
