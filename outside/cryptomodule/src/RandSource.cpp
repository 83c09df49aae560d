#include "RandSource.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace zph::cryptomodule {

bool RandSource::generate(unsigned length, uint8_t* out) {
  if (length == 0) return true;
  if (out == nullptr) return false;
  // RAND_bytes takes an int count.
  while (length > 0) {
    unsigned chunk = std::min<unsigned>(length, INT_MAX);
    if (RAND_bytes(out, static_cast<int>(chunk)) != 1) return false;
    out += chunk;
    length -= chunk;
  }
  return true;
}

}  // namespace zph::cryptomodule
