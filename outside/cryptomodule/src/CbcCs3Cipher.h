// AES-256-CBC with ciphertext stealing, variant CS3: output as long as input, inputs of at
// least one block. For whole blocks CS3 still swaps the last two cipher blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zph::cryptomodule {

constexpr size_t kCs3KeyLength = 32;
constexpr size_t kCs3BlockSize = 16;

// input and output may be the same or overlap in any way. false when the length is under
// one block or the cipher fails.
bool cbc_cs3_crypt(bool encrypt, const uint8_t (&key)[kCs3KeyLength],
                   const uint8_t (&iv)[kCs3BlockSize], const uint8_t* input, uint8_t* output,
                   size_t length);

}  // namespace zph::cryptomodule
