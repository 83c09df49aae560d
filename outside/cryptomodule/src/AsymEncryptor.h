// TRVi_crypto_asym_encryptor: RSA with PKCS #1 v1.5 padding on DER PKCS #1 keys.
#pragma once

#include "RefCounted.h"
#include "cryptomodule/TRV_interfaces.h"

namespace zph::cryptomodule {

class AsymEncryptor final : public RefCounted<TRVi_crypto_asym_encryptor, AsymEncryptor> {
 public:
  bool encrypt(const TRVi_buffer* public_key, const TRVi_buffer* input,
               TRVi_crypto_enc_data* result, const char* algorithm) override;
  bool decrypt(const TRVi_buffer* private_key, TRVi_crypto_enc_data* input,
               TRVi_buffer* result) override;
  bool public_key_info(const TRVi_buffer* public_key, unsigned* encrypted_block_size,
                       int* largest_plaintext, const char* algorithm) override;
  unsigned algorithm_id(const char* algorithm) override;

 private:
  friend class RefCounted<TRVi_crypto_asym_encryptor, AsymEncryptor>;
  ~AsymEncryptor() = default;
};

}  // namespace zph::cryptomodule
