#include "AsymEncryptor.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "Buffer.h"
#include "OpenSslHandles.h"
#include "SecureBytes.h"

namespace zph::cryptomodule {

namespace {

// PKCS #1 v1.5 padding takes 11 bytes of every block.
constexpr int kPkcs1Overhead = RSA_PKCS1_PADDING_SIZE;

bool is_rsa_pkcs1(const char* algorithm) {
  return algorithm != nullptr && std::strcmp(algorithm, TRV_ALG_NAME_RSA_PKCS1) == 0;
}

// A DER key of exactly the given bytes (no trailing data), RSA only.
EvpPkeyPtr decode_key(const TRVi_buffer* key, bool private_key) {
  SecureBytes der;
  if (!read_buffer(key, der) || der.empty()) return nullptr;
  const unsigned char* p = der.data();
  long length = static_cast<long>(der.size());
  EvpPkeyPtr pkey(private_key ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length)
                              : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, length));
  if (!pkey || p != der.data() + der.size()) return nullptr;
  return pkey;
}

// One RSA operation with PKCS #1 v1.5 padding; out is sized to the result.
bool rsa_pkcs1(EVP_PKEY* pkey, bool decrypt, const SecureBytes& in, SecureBytes& out) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return false;
  if ((decrypt ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) != 1) {
    return false;
  }
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return false;
  auto run = decrypt ? &EVP_PKEY_decrypt : &EVP_PKEY_encrypt;
  size_t length = 0;
  if (run(ctx.get(), nullptr, &length, in.data(), in.size()) != 1) return false;
  SecureBytes result(length);
  if (run(ctx.get(), result.data(), &length, in.data(), in.size()) != 1) return false;
  result.resize(length);
  out.swap(result);
  return true;
}

}  // namespace

bool AsymEncryptor::encrypt(const TRVi_buffer* public_key, const TRVi_buffer* input,
                            TRVi_crypto_enc_data* result, const char* algorithm) {
  if (result == nullptr || !is_rsa_pkcs1(algorithm)) return false;
  EvpPkeyPtr pkey = decode_key(public_key, false);
  SecureBytes plain;
  if (!pkey || !read_buffer(input, plain)) return false;
  int block = EVP_PKEY_get_size(pkey.get());
  if (block <= kPkcs1Overhead || plain.size() > static_cast<size_t>(block - kPkcs1Overhead)) {
    return false;
  }
  SecureBytes cipher;
  if (!rsa_pkcs1(pkey.get(), false, plain, cipher)) return false;
  TRVi_buffer* out = result->data_buffer();
  if (!out->set(cipher.data(), static_cast<unsigned>(cipher.size()))) return false;
  result->set_algorithm(TRV_ALG_ID_RSA_PKCS1);
  return true;
}

bool AsymEncryptor::decrypt(const TRVi_buffer* private_key, TRVi_crypto_enc_data* input,
                            TRVi_buffer* result) {
  if (input == nullptr || result == nullptr) return false;
  if (input->algorithm() != TRV_ALG_ID_RSA_PKCS1) return false;
  EvpPkeyPtr pkey = decode_key(private_key, true);
  SecureBytes cipher;
  if (!pkey || !read_buffer(input->data_buffer(), cipher)) return false;
  if (cipher.size() != static_cast<size_t>(EVP_PKEY_get_size(pkey.get()))) return false;
  SecureBytes plain;
  if (!rsa_pkcs1(pkey.get(), true, cipher, plain)) return false;
  unsigned expected = input->expected_plaintext_size();
  if (expected != 0 && plain.size() != expected) return false;
  return result->set(plain.data(), static_cast<unsigned>(plain.size()));
}

bool AsymEncryptor::public_key_info(const TRVi_buffer* public_key, unsigned* encrypted_block_size,
                                    int* largest_plaintext, const char* algorithm) {
  if (encrypted_block_size == nullptr || largest_plaintext == nullptr) return false;
  if (!is_rsa_pkcs1(algorithm)) return false;
  EvpPkeyPtr pkey = decode_key(public_key, false);
  if (!pkey) return false;
  int block = EVP_PKEY_get_size(pkey.get());
  if (block <= kPkcs1Overhead) return false;
  *encrypted_block_size = static_cast<unsigned>(block);
  *largest_plaintext = block - kPkcs1Overhead;
  return true;
}

unsigned AsymEncryptor::algorithm_id(const char* algorithm) {
  return is_rsa_pkcs1(algorithm) ? TRV_ALG_ID_RSA_PKCS1 : 0;
}

}  // namespace zph::cryptomodule
