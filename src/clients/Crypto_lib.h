// The client of the crypto module. The module is found through the registry, loaded by the
// first operation that needs it and kept for the life of the process; a failed load is tried
// again by the next operation. Crypto_lib holds no data: every operation works on the one
// process-wide module state, guarded by a mutex since several threads decrypt.
// Every operation answers true on success; failures are traced and answer false.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/registry.h"
#include "platform/win32.h"

class QL_string;

namespace vyr::zph::base {
class SecureBuffer;
}

class Crypto_lib {
 public:
  // The symmetric cipher's key size; shorter keys are refused.
  static constexpr size_t kCipherKeyLength = 32;
  // The IV length handed to the cipher: shorter IVs are zero-padded, longer ones cut.
  static constexpr size_t kCipherIvLength = 32;

  static bool message_digest_sha256(const void* data, unsigned length,
                                    vyr::zph::base::SecureBuffer& out);
  // PKCS #5 derivation of key_length (1 to 512) bytes from the password's UTF-16LE bytes.
  // The module takes 32 salt bytes: a longer salt is refused, a shorter one zero-padded.
  // key_out must hold key_length bytes.
  static bool generate_hash(const WCHAR* password, int iterations, const void* salt,
                            size_t salt_length, unsigned key_length, int* result_value,
                            void* key_out);
  static bool generate_random_bytes(void* out, unsigned length);
  static bool asym_encrypt(const vyr::zph::base::SecureBuffer& public_key,
                           const vyr::zph::base::SecureBuffer& data,
                           vyr::zph::base::SecureBuffer& out);
  // out's size on entry is the plaintext size expected.
  static bool asym_decrypt(const vyr::zph::base::SecureBuffer& private_key,
                           const vyr::zph::base::SecureBuffer& encrypted,
                           vyr::zph::base::SecureBuffer& out);
  // One RSA block.
  static bool rsa_encrypt(const void* public_key, unsigned key_length, const void* data,
                          unsigned data_length, vyr::zph::base::SecureBuffer& out);
  static bool get_pubkey_alg_info(const void* public_key, unsigned length,
                                  unsigned* encrypted_block_size, int* largest_plaintext);
  // In place, output as long as input. The key must hold at least 32 bytes (the first 32
  // are used); only iv_length IV bytes are read.
  static bool lib_encrypt_buffer(const void* key, size_t key_length, const void* iv,
                                 size_t iv_length, void* data, size_t length);
  static bool lib_decrypt_buffer(const void* key, size_t key_length, const void* iv,
                                 size_t iv_length, void* data, size_t length);
  // Algorithm 0x12 of the module's disk-algorithm table, in place.
  static bool trvm_crypt(bool decrypt, const void* key, unsigned key_length, const void* iv,
                         unsigned iv_length, void* data, size_t length);

  // Finds the module through the registry and loads it; true at once when it is loaded.
  static bool init_crypto_lib();
  static bool init_crypto(const WCHAR* module_path);
  static void shutdown_system_factory();
  static bool get_key_value(const WCHAR* key_path, const WCHAR* value_name, REGSAM access,
                            QL_string& out);

  // Tests only: forgets the module state (without unloading the module) so that the next
  // operation looks the module up again.
  static void forget_module_for_testing();
};
