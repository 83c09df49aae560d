// The crypto module's published interfaces: the one declaration of the module's binary
// interface, included by the module itself and by every client that loads it.
//
// Layout rules the tables depend on:
// - Slot numbers are positions in each interface's table of virtual operations, in
//   declaration order (Itanium C++ ABI). No interface declares a virtual destructor (it
//   would take two slots); objects are freed through release (slot 1).
// - Every object the factory hands out derives from TRVi_instance; a client converts it to
//   the interface it asked for with dynamic_cast. The interfaces have default visibility so
//   their type information matches across the module boundary.
// - The factory is asked for an interface by the text "class " + the interface name
//   (TRV_type_name below), not by the compiler's own type_info names.
#pragma once

#include <cstddef>
#include <cstdint>

#define TRV_INTERFACE __attribute__((visibility("default")))

// Algorithm names and ids.
#define TRV_ALG_NAME_RSA_PKCS1 "RSA-PKCS1"
#define TRV_ALG_NAME_SHA256 "SHA256"
// Id answered by TRVi_crypto_asym_encryptor::algorithm_id for "RSA-PKCS1"; 0 is no algorithm.
#define TRV_ALG_ID_RSA_PKCS1 1u
// Disk algorithm 0x12: AES-256 in CBC mode with ciphertext stealing, variant CS3 (the last
// two cipher blocks are always swapped, also for whole blocks). 32-byte key; the first 16
// bytes of the caller's IV (zero-padded when the caller gives fewer); data of 16 bytes or
// more, output exactly as long as input.
#define TRV_DISK_ALG_AES256_CBC_CS3 0x12

// Result value the PKCS #5 generator writes at offset 36: PBKDF2 with HMAC-SHA-256.
#define TRV_PKCS5_RESULT_PBKDF2_HMAC_SHA256 1

// Return codes of the disk-algorithm functions (0 is success).
#define TRV_DISK_OK 0
#define TRV_DISK_E_PARAMETER 0xCD000001u     // null pointer or unsupported argument value
#define TRV_DISK_E_KEY_LENGTH 0xCD000002u    // key length other than the algorithm's
#define TRV_DISK_E_CONTEXT_SIZE 0xCD000003u  // key context smaller than the algorithm needs
#define TRV_DISK_E_CONTEXT 0xCD000004u       // the context holds no key set by set_key
#define TRV_DISK_E_DATA_LENGTH 0xCD000005u   // data shorter than one block (16 bytes)
#define TRV_DISK_E_CIPHER 0xCD000006u        // the cipher itself failed

struct TRV_INTERFACE TRVi_instance {
  static constexpr const char* type_name = "class TRVi_instance";
  virtual unsigned add_ref() = 0;  // slot 0 → the new count
  virtual unsigned release() = 0;  // slot 1 → the remaining count; the object is freed at 0

 protected:
  ~TRVi_instance() = default;
};

// A byte buffer; its storage is wiped whenever it is freed, shrunk or moved.
struct TRV_INTERFACE TRVi_buffer : TRVi_instance {
  static constexpr const char* type_name = "class TRVi_buffer";
  virtual void clear() = 0;                                         // slot 2: wipe, empty
  virtual bool resize(unsigned size) = 0;                           // slot 3: new bytes 0
  virtual bool append(const uint8_t* data, unsigned length) = 0;    // slot 4
  virtual unsigned size() const = 0;                                // slot 5
  virtual uint8_t* data() = 0;                                      // slot 6: null if empty
  virtual bool copy_to(uint8_t* out, unsigned capacity) const = 0;  // slot 7: needs size()
  virtual bool assign(const TRVi_buffer* other) = 0;                // slot 8
  virtual bool set(const uint8_t* data, unsigned length) = 0;       // slot 9: (null, 0) empties

 protected:
  ~TRVi_buffer() = default;
};

// Encrypted data with the algorithm that made it. The data buffer (slot 6) belongs to this
// object: it lives as long as the object and is not released by the caller.
struct TRV_INTERFACE TRVi_crypto_enc_data : TRVi_instance {
  static constexpr const char* type_name = "class TRVi_crypto_enc_data";
  // slot 2: the plaintext size a decryption must give; 0 accepts any size.
  virtual void set_expected_plaintext_size(unsigned size) = 0;
  virtual unsigned expected_plaintext_size() const = 0;  // slot 3
  virtual void set_algorithm(unsigned id) = 0;           // slot 4
  virtual unsigned algorithm() const = 0;                // slot 5
  virtual TRVi_buffer* data_buffer() = 0;                // slot 6: borrowed, never null

 protected:
  ~TRVi_crypto_enc_data() = default;
};

// RSA with PKCS #1 v1.5 padding. Keys are DER: RSAPublicKey for encryption and key
// information, RSAPrivateKey for decryption (PKCS #1).
struct TRV_INTERFACE TRVi_crypto_asym_encryptor : TRVi_instance {
  static constexpr const char* type_name = "class TRVi_crypto_asym_encryptor";
  // slot 2: one block; result gets the cipher and the algorithm's id.
  virtual bool encrypt(const TRVi_buffer* public_key, const TRVi_buffer* input,
                       TRVi_crypto_enc_data* result, const char* algorithm) = 0;
  // slot 3: one block under the algorithm recorded in input.
  virtual bool decrypt(const TRVi_buffer* private_key, TRVi_crypto_enc_data* input,
                       TRVi_buffer* result) = 0;
  // slot 4: the encrypted block size and the largest plaintext one block holds.
  virtual bool public_key_info(const TRVi_buffer* public_key, unsigned* encrypted_block_size,
                               int* largest_plaintext, const char* algorithm) = 0;
  virtual unsigned algorithm_id(const char* algorithm) = 0;  // slot 5: 0 when unknown

 protected:
  ~TRVi_crypto_asym_encryptor() = default;
};

struct TRV_INTERFACE TRVi_crypto_digest_gen : TRVi_instance {
  static constexpr const char* type_name = "class TRVi_crypto_digest_gen";
  // slot 2: output is replaced by the digest of input.
  virtual bool digest(const TRVi_buffer* input, TRVi_buffer* output, const char* algorithm) = 0;

 protected:
  ~TRVi_crypto_digest_gen() = default;
};

// The PKCS #5 parameter block, little-endian, exchanged with TRVi_crypto_pkcs5_hash_gen.
struct TRV_pkcs5_params {
  uint8_t salt[32];     // 0, in: exactly 32 bytes are used
  int32_t iterations;   // 32, in: at least 1
  int32_t result;       // 36, out: TRV_PKCS5_RESULT_PBKDF2_HMAC_SHA256 on success, else 0
  uint8_t key[512];     // 40, out: the derived key, zero beyond key_length
  uint32_t key_length;  // 552, in: 1 to 512
};
static_assert(offsetof(TRV_pkcs5_params, salt) == 0, "salt offset");
static_assert(offsetof(TRV_pkcs5_params, iterations) == 32, "iterations offset");
static_assert(offsetof(TRV_pkcs5_params, result) == 36, "result offset");
static_assert(offsetof(TRV_pkcs5_params, key) == 40, "key offset");
static_assert(offsetof(TRV_pkcs5_params, key_length) == 552, "key length offset");
static_assert(sizeof(TRV_pkcs5_params) == 556, "parameter block size");

struct TRV_INTERFACE TRVi_crypto_pkcs5_hash_gen : TRVi_instance {
  static constexpr const char* type_name = "class TRVi_crypto_pkcs5_hash_gen";
  // slot 2: PBKDF2-HMAC-SHA-256 of the password's bytes; on failure key and result are 0.
  virtual bool generate(const TRVi_buffer* password, TRV_pkcs5_params* params) = 0;

 protected:
  ~TRVi_crypto_pkcs5_hash_gen() = default;
};

struct TRV_INTERFACE TRVi_rand_source : TRVi_instance {
  static constexpr const char* type_name = "class TRVi_rand_source";
  virtual bool generate(unsigned length, uint8_t* out) = 0;  // slot 2

 protected:
  ~TRVi_rand_source() = default;
};

// Disk-algorithm descriptor: 512 bytes, packed; TRVi_crypto_disk_algs::enumerate fills it.
typedef void (*TRV_disk_alg_info_fn)(void* info_area);
typedef int (*TRV_disk_alg_set_key_fn)(unsigned key_length, const void* key, unsigned context_size,
                                       void* context);
// encrypt: 1 encrypts, 0 decrypts; unit_count must be 1 and reserved 0; input and output may
// be the same buffer (in place) but must not otherwise overlap.
typedef int (*TRV_disk_alg_crypt_ex_fn)(int encrypt, void* context, unsigned iv_length,
                                        const void* iv, unsigned data_length, int unit_count,
                                        const void* input, void* output, int reserved);

#pragma pack(push, 1)
// The information area (descriptor offset 192), filled by the information function.
struct TRV_disk_alg_info {
  int32_t algorithm_id;    // 192
  char name[64];           // 196, zero-terminated
  uint32_t key_length;     // 260
  uint32_t block_size;     // 264
  uint32_t iv_length;      // 268, IV bytes the algorithm uses
  uint8_t reserved1[190];  // 272
  uint32_t context_size;   // 462, unaligned
  uint8_t reserved2[46];   // 466
};
struct TRV_disk_alg_descriptor {
  TRV_disk_alg_info_fn info;          // 0, called with &info_area
  TRV_disk_alg_set_key_fn set_key;    // 8
  uint8_t reserved1[40];              // 16
  TRV_disk_alg_crypt_ex_fn crypt_ex;  // 56, null when the extended interface is missing
  uint8_t reserved2[128];             // 64
  TRV_disk_alg_info info_area;        // 192
};
#pragma pack(pop)
static_assert(offsetof(TRV_disk_alg_descriptor, set_key) == 8, "set-key offset");
static_assert(offsetof(TRV_disk_alg_descriptor, crypt_ex) == 56, "crypt offset");
static_assert(offsetof(TRV_disk_alg_descriptor, info_area) == 192, "information offset");
constexpr size_t kTRV_context_size_offset =
    offsetof(TRV_disk_alg_descriptor, info_area) + offsetof(TRV_disk_alg_info, context_size);
static_assert(kTRV_context_size_offset == 462, "context size offset");
static_assert(sizeof(TRV_disk_alg_descriptor) == 512, "descriptor size");

struct TRV_INTERFACE TRVi_crypto_disk_algs : TRVi_instance {
  static constexpr const char* type_name = "class TRVi_crypto_disk_algs";
  virtual unsigned count() = 0;  // slot 2
  // slot 3: fills the descriptor of the algorithm at index; 0 when there is none.
  virtual int enumerate(unsigned index, TRV_disk_alg_descriptor* descriptor) = 0;

 protected:
  ~TRVi_crypto_disk_algs() = default;
};

struct TRV_INTERFACE TRVi_interface_factory : TRVi_instance {
  static constexpr const char* type_name = "class TRVi_interface_factory";
  virtual void shutdown() = 0;  // slot 2: later get_interface calls answer null
  // slot 3: a new object for the type name, owned by the caller; null for an unknown name
  // or flags other than 0.
  virtual TRVi_instance* get_interface(const char* type_name, unsigned flags) = 0;
  virtual int fips_mode() = 0;  // slot 4: 1 for the FIPS build

 protected:
  ~TRVi_interface_factory() = default;
};

// The text the factory is asked for, for an interface type.
template <class Interface>
constexpr const char* TRV_type_name() {
  return Interface::type_name;
}

// The module's one export. Each call makes a new factory, owned by the caller.
#define TRV_FACTORY_EXPORT_NAME "TRV_create_interface_factory"
extern "C" {
typedef TRVi_interface_factory* (*TRV_create_interface_factory_fn)();
}
