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

EvpPkeyCtxPtr padded_context(EVP_PKEY* pkey, bool decrypt) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return nullptr;
  if ((decrypt ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) != 1) {
    return nullptr;
  }
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return nullptr;
  return ctx;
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
  EvpPkeyCtxPtr ctx = padded_context(pkey.get(), false);
  if (!ctx) return false;
  size_t out_length = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_length, plain.data(), plain.size()) != 1) {
    return false;
  }
  SecureBytes cipher(out_length);
  if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &out_length, plain.data(), plain.size()) != 1) {
    return false;
  }
  if (!result->data_buffer()->set(cipher.data(), static_cast<unsigned>(out_length))) return false;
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
  EvpPkeyCtxPtr ctx = padded_context(pkey.get(), true);
  if (!ctx) return false;
  size_t out_length = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_length, cipher.data(), cipher.size()) != 1) {
    return false;
  }
  SecureBytes plain(out_length);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &out_length, cipher.data(), cipher.size()) != 1) {
    return false;
  }
  unsigned expected = input->expected_plaintext_size();
  if (expected != 0 && out_length != expected) return false;
  return result->set(plain.data(), static_cast<unsigned>(out_length));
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
