/*
 * Carries out digests, key derivation, random bytes, RSA and an in-place disk cipher through
 * interfaces that a factory in a DLL hands out. An operation usually gets the factory from
 * loaded_factory, which loads the DLL on first need, then fills module buffers, calls one
 * interface and copies the result out before the buffers are wiped. Module exceptions are traced
 * and become false. The buffer ciphers pass through cipher_buffer, which loads the module, to
 * trvm_crypt, which only uses a factory that is already there.
 */
#include "clients/Crypto_lib.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "base/SecureBuffer.h"
#include "clients/TRV_exception.h"
#include "clients/TRV_interface_ptr.h"
#include "cryptomodule/TRV_interfaces.h"
#include "framework/QL_string.h"
#include "framework/QL_trace.h"
#include "platform/library.h"
#include "platform/shell.h"

using vyr::zph::base::SecureBuffer;

namespace {

constexpr const WCHAR* kModuleKey = u"SOFTWARE\\Varnok\\Brenmoor Folder Guard";
// The 64-bit registry view is named explicitly, so a 32-bit process reads the same key as a 64-bit
// one.
constexpr REGSAM kModuleKeyAccess = KEY_READ | KEY_WOW64_64KEY;
constexpr const WCHAR* kModuleFile = u"vyrcc64.dll";
constexpr const WCHAR* kFipsModuleFile = u"vyrccf64.dll";
constexpr int32_t kCipherAlgorithm = 0x12;
// Far above any key schedule; a larger answer from the module is taken as garbage.
constexpr uint32_t kMaxKeyContextSize = 1u << 20;
// Both limits come from the arrays in TRV_pkcs5_params, so the copies in generate_hash stay within
// them if the structure changes.
constexpr size_t kMaxSaltLength = sizeof(TRV_pkcs5_params::salt);
constexpr unsigned kMaxDerivedKeyLength = sizeof(TRV_pkcs5_params::key);

// The process-wide module state. The module is never unloaded, so nothing is released when
// the process ends. Recursive: a failed init_crypto shuts the factory down under the lock.
struct ModuleState {
  // The first operation locks this three deep: loaded_factory, then init_crypto_lib, then
  // init_crypto.
  std::recursive_mutex mutex;
  // Stays set after shutdown_system_factory. A later init_crypto uses this handle again and does
  // not look at its path argument.
  HMODULE module = nullptr;
  TRVi_interface_factory* factory = nullptr;
  // Set true only by init_crypto_lib. A direct call of init_crypto can leave a factory here while
  // this is still false.
  bool loaded = false;
  bool fips = false;
};

ModuleState& state() {
  // Built on first use, and the language makes that first use thread-safe, so no static
  // initialiser elsewhere can meet an unbuilt mutex.
  static ModuleState s;
  return s;
}

void trace(const WCHAR* name, const WCHAR* text) { QL_trace_message(name, u"%s", text); }

// The factory, the module being loaded first when it is not; null when that fails.
TRVi_interface_factory* loaded_factory() {
  // Threads that arrive together wait here while one of them loads the module. The lock covers
  // finding the factory, not the operation that follows, so operations can run side by side.
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  if (!state().loaded && !Crypto_lib::init_crypto_lib()) return nullptr;
  return state().factory;
}

// Never loads anything: the answer is null before the first load and after a shutdown.
TRVi_interface_factory* current_factory() {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  return state().factory;
}

// Asks the factory for an object by the interface's type name and checks its real class. Every
// failure, a null factory included, is thrown and not returned, so callers need guarded or a try
// block of their own.
template <class Interface>
TRV_interface_ptr<Interface> get_interface(TRVi_interface_factory* factory,
                                           const char* not_found = "Can't find interface") {
  if (factory == nullptr) throw TRV_invalid_parameter_exception("factory is NULL");
  TRVi_instance* object = factory->get_interface(TRV_type_name<Interface>(), 0);
  if (object == nullptr) throw TRV_interface_not_found_exception(not_found);
  auto* typed = dynamic_cast<Interface*>(object);
  if (typed == nullptr) {
    // No smart pointer holds the object yet, so it has to be released by hand before the throw.
    object->release();
    throw TRV_initialization_exception("Factory returned a class of the wrong type");
  }
  return TRV_interface_ptr<Interface>(typed);
}

TRV_interface_ptr<TRVi_buffer> new_buffer(TRVi_interface_factory* factory) {
  return get_interface<TRVi_buffer>(factory, "Can't find TRVi_buffer");
}

TRV_interface_ptr<TRVi_crypto_asym_encryptor> new_asym(TRVi_interface_factory* factory) {
  return get_interface<TRVi_crypto_asym_encryptor>(factory,
                                                   "Can't find TRVi_crypto_asym_encryptor");
}

TRV_interface_ptr<TRVi_crypto_enc_data> new_enc_data(TRVi_interface_factory* factory) {
  return get_interface<TRVi_crypto_enc_data>(factory, "Can't find TRVi_crypto_enc_data");
}

// The module's buffers wipe themselves when freed; the bytes are wiped here too so that no
// copy outlives the operation even if the module keeps the object.
struct WipedBuffer {
  TRV_interface_ptr<TRVi_buffer> buffer;
  explicit WipedBuffer(TRVi_interface_factory* factory) : buffer(new_buffer(factory)) {}
  // A destructor's body runs before its members are destroyed, so the buffer is still held when it
  // is cleared.
  ~WipedBuffer() { buffer->clear(); }
  TRVi_buffer* get() const { return buffer.get(); }
};

bool set_bytes(TRVi_buffer* buffer, const void* data, size_t length) {
  // The module counts in unsigned. Without this check a length of 4294967296 would be cast to 0
  // and pass as empty input.
  if (length > UINT_MAX) return false;
  if (length == 0) return buffer->set(nullptr, 0);
  return buffer->set(static_cast<const uint8_t*>(data), static_cast<unsigned>(length));
}

bool set_bytes(TRVi_buffer* buffer, const SecureBuffer& bytes) {
  return bytes.isEmpty() ? buffer->set(nullptr, 0) : set_bytes(buffer, bytes.data(), bytes.size());
}

// Must run while the source buffer is still alive and unwiped. An empty result clears out, so
// bytes from an earlier use cannot be mistaken for the new answer.
void take_bytes(SecureBuffer& out, TRVi_buffer* buffer) {
  unsigned size = buffer->size();
  if (size == 0 || buffer->data() == nullptr)
    out.clear();
  else
    out.assign(buffer->data(), size);
}

// Runs one operation; a module failure is traced under the operation's name and answers false.
template <class Operation>
bool guarded(const WCHAR* name, Operation&& operation) {
  try {
    return operation();
  } catch (const TRV_exception& e) {
    QL_trace_message(name, u"%S\n", e.what());
    return false;
  }
}

// Gives null for an empty buffer, which encrypt_block accepts because the length is then 0 as
// well.
const void* bytes_of(const SecureBuffer& buffer) {
  return buffer.isEmpty() ? nullptr : buffer.data();
}

// One RSA block under the public key, for asym_encrypt and rsa_encrypt.
bool encrypt_block(const WCHAR* name, const void* public_key, size_t key_length, const void* data,
                   size_t data_length, SecureBuffer& out) {
  TRVi_interface_factory* factory = loaded_factory();
  // A null pointer is accepted only with a zero length; with any other length the module would be
  // told to read from null.
  if (factory == nullptr || (public_key == nullptr && key_length != 0) ||
      (data == nullptr && data_length != 0))
    return false;
  return guarded(name, [&] {
    WipedBuffer key(factory);
    WipedBuffer input(factory);
    auto result = new_enc_data(factory);
    auto encryptor = new_asym(factory);
    // The order matters: both inputs are filled before encrypt runs, and the first step that fails
    // skips the rest. out is not touched unless all three succeed.
    if (!set_bytes(key.get(), public_key, key_length) ||
        !set_bytes(input.get(), data, data_length) ||
        !encryptor->encrypt(key.get(), input.get(), result.get(), TRV_ALG_NAME_RSA_PKCS1)) {
      trace(name, u"The encryption failed\n");
      return false;
    }
    take_bytes(out, result->data_buffer());
    return true;
  });
}

// Zeroed before use and wiped after, on every path: it carries the derived key.
struct Pkcs5Block {
  TRV_pkcs5_params params;
  Pkcs5Block() { std::memset(&params, 0, sizeof(params)); }
  // A plain memset just before the object dies may be optimised away, since nothing reads the
  // bytes again; OPENSSL_cleanse is not.
  ~Pkcs5Block() { OPENSSL_cleanse(&params, sizeof(params)); }
};

bool cipher_buffer(bool decrypt, const void* key, size_t key_length, const void* iv,
                   size_t iv_length, void* data, size_t length) {
  const WCHAR* name =
      decrypt ? u"Crypto_lib::lib_decrypt_buffer" : u"Crypto_lib::lib_encrypt_buffer";
  QL_trace(name, 0);
  // The returned pointer is not needed here. The call makes sure the module is loaded, because
  // trvm_crypt does not load it.
  if (loaded_factory() == nullptr) return false;
  if (key == nullptr || key_length < Crypto_lib::kCipherKeyLength) {
    trace(name, u"The key is shorter than the cipher's 32 bytes\n");
    return false;
  }
  if (iv == nullptr && iv_length != 0) return false;
  // The cipher is told of 32 IV bytes: never let it read past the caller's IV.
  uint8_t padded_iv[Crypto_lib::kCipherIvLength] = {};
  // A 16-byte IV is followed by 16 zero bytes, and of a 40-byte IV the first 32 are used. With no
  // IV the copy is skipped, since memcpy must not be given null, and the cipher gets 32 zeros.
  if (iv_length != 0) std::memcpy(padded_iv, iv, std::min(iv_length, sizeof(padded_iv)));
  bool ok = Crypto_lib::trvm_crypt(decrypt, key, Crypto_lib::kCipherKeyLength, padded_iv,
                                   sizeof(padded_iv), data, length);
  if (!ok)
    trace(name, decrypt ? u"Failed to perform decryption\n" : u"Failed to perform encryption\n");
  return ok;
}

// Closes the key on each way out of get_key_value. Copying is disabled because two owners would
// close the same key twice.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (m_key != nullptr) RegCloseKey(m_key);
  }
  HKEY* out() { return &m_key; }
  HKEY get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

}  // namespace

bool Crypto_lib::message_digest_sha256(const void* data, unsigned length, SecureBuffer& out) {
  const WCHAR* name = u"Crypto_lib::message_digest_sha256";
  QL_trace(name, 0);
  TRVi_interface_factory* factory = loaded_factory();
  if (factory == nullptr) return false;
  if (data == nullptr && length != 0) return false;
  // input and output are wiped when the lambda ends, so the digest has to be taken from output
  // inside it.
  return guarded(name, [&] {
    WipedBuffer input(factory);
    WipedBuffer output(factory);
    auto digest =
        get_interface<TRVi_crypto_digest_gen>(factory, "Can't find TRVi_crypto_digest_gen");
    if (!set_bytes(input.get(), data, length) ||
        !digest->digest(input.get(), output.get(), TRV_ALG_NAME_SHA256)) {
      trace(name, u"The digest failed\n");
      return false;
    }
    take_bytes(out, output.get());
    return true;
  });
}

bool Crypto_lib::generate_hash(const WCHAR* password, int iterations, const void* salt,
                               size_t salt_length, unsigned key_length, int* result_value,
                               void* key_out) {
  const WCHAR* name = u"Crypto_lib::generate_hash";
  QL_trace(name, 0);
  // The length limits are checked before anything is loaded or copied, because the salt and the
  // key live in fixed arrays inside the parameter block.
  if (salt_length > kMaxSaltLength) {
    trace(name, u"The salt is longer than 32 bytes\n");
    return false;
  }
  if (key_length == 0 || key_length > kMaxDerivedKeyLength) {
    trace(name, u"The key length is outside 1 to 512 bytes\n");
    return false;
  }
  if (password == nullptr || key_out == nullptr || result_value == nullptr ||
      (salt == nullptr && salt_length != 0))
    return false;
  TRVi_interface_factory* factory = loaded_factory();
  if (factory == nullptr) return false;
  return guarded(name, [&] {
    size_t characters = std::char_traits<char16_t>::length(password);
    // Each character becomes two bytes, and the byte count must still fit the module's unsigned
    // length.
    if (characters > UINT_MAX / 2) return false;
    SecureBuffer password_bytes;
    if (characters != 0) {
      password_bytes.resize(characters * 2, false);
      uint8_t* bytes = password_bytes.data();
      for (size_t i = 0; i < characters; ++i) {
        // Low byte first, whatever the machine's own order: "A" (0x0041) gives 41 00. A character
        // outside the basic plane is a surrogate pair and gives four bytes.
        bytes[2 * i] = static_cast<uint8_t>(password[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(password[i] >> 8);
      }
    }
    WipedBuffer password_buffer(factory);
    auto generator =
        get_interface<TRVi_crypto_pkcs5_hash_gen>(factory, "Can't find TRVi_crypto_pkcs5_hash_gen");
    if (!set_bytes(password_buffer.get(), password_bytes)) return false;
    Pkcs5Block block;
    // The block starts zeroed, so a 16-byte salt is followed by 16 zero bytes. The module is not
    // told the salt's length, so a salt and the same salt with zeros added derive the same key.
    if (salt_length != 0) std::memcpy(block.params.salt, salt, salt_length);
    block.params.iterations = iterations;
    block.params.key_length = key_length;
    if (!generator->generate(password_buffer.get(), &block.params)) {
      trace(name, u"The key derivation failed\n");
      return false;
    }
    *result_value = block.params.result;
    // The key is copied out before block goes out of scope and is wiped. Neither output is written
    // when the derivation fails.
    std::memcpy(key_out, block.params.key, key_length);
    return true;
  });
}

bool Crypto_lib::generate_random_bytes(void* out, unsigned length) {
  const WCHAR* name = u"Crypto_lib::generate_random_bytes";
  QL_trace(name, 0);
  TRVi_interface_factory* factory = loaded_factory();
  if (factory == nullptr || (out == nullptr && length != 0)) return false;
  return guarded(name, [&] {
    auto source = get_interface<TRVi_rand_source>(factory, "Can't find TRVi_rand_source");
    // The module writes straight into the caller's memory, so there is no intermediate buffer to
    // wipe.
    return source->generate(length, static_cast<uint8_t*>(out));
  });
}

bool Crypto_lib::asym_encrypt(const SecureBuffer& public_key, const SecureBuffer& data,
                              SecureBuffer& out) {
  QL_trace(u"Crypto_lib::asym_encrypt", 0);
  return encrypt_block(u"Crypto_lib::asym_encrypt", bytes_of(public_key), public_key.size(),
                       bytes_of(data), data.size(), out);
}

bool Crypto_lib::asym_decrypt(const SecureBuffer& private_key, const SecureBuffer& encrypted,
                              SecureBuffer& out) {
  const WCHAR* name = u"Crypto_lib::asym_decrypt";
  QL_trace(name, 0);
  TRVi_interface_factory* factory = loaded_factory();
  // The expected plaintext size is handed over as unsigned, so a larger out is refused before the
  // cast.
  if (factory == nullptr || out.size() > UINT_MAX) return false;
  return guarded(name, [&] {
    WipedBuffer key(factory);
    WipedBuffer result(factory);
    auto input = new_enc_data(factory);
    auto encryptor = new_asym(factory);
    if (!set_bytes(key.get(), private_key) || !set_bytes(input->data_buffer(), encrypted))
      return false;
    // Unlike encrypt, decrypt takes no algorithm name. It has to find the algorithm and the
    // expected size in input, so both are set before the call.
    input->set_algorithm(encryptor->algorithm_id(TRV_ALG_NAME_RSA_PKCS1));
    // Read here because take_bytes later replaces out, whose final size is that of the plaintext
    // returned and may differ from the size expected.
    input->set_expected_plaintext_size(static_cast<unsigned>(out.size()));
    if (!encryptor->decrypt(key.get(), input.get(), result.get())) {
      trace(name, u"The decryption failed\n");
      return false;
    }
    take_bytes(out, result.get());
    return true;
  });
}

bool Crypto_lib::rsa_encrypt(const void* public_key, unsigned key_length, const void* data,
                             unsigned data_length, SecureBuffer& out) {
  QL_trace(u"Crypto_lib::rsa_encrypt", 0);
  return encrypt_block(u"Crypto_lib::rsa_encrypt", public_key, key_length, data, data_length, out);
}

bool Crypto_lib::get_pubkey_alg_info(const void* public_key, unsigned length,
                                     unsigned* encrypted_block_size, int* largest_plaintext) {
  const WCHAR* name = u"Crypto_lib::get_pubkey_alg_info";
  QL_trace(name, 0);
  TRVi_interface_factory* factory = loaded_factory();
  if (factory == nullptr || (public_key == nullptr && length != 0)) return false;
  return guarded(name, [&] {
    WipedBuffer key(factory);
    auto encryptor = new_asym(factory);
    // The key is stored first; if that fails the module is not asked and neither output is
    // written.
    return set_bytes(key.get(), public_key, length) &&
           encryptor->public_key_info(key.get(), encrypted_block_size, largest_plaintext,
                                      TRV_ALG_NAME_RSA_PKCS1);
  });
}

bool Crypto_lib::lib_encrypt_buffer(const void* key, size_t key_length, const void* iv,
                                    size_t iv_length, void* data, size_t length) {
  return cipher_buffer(false, key, key_length, iv, iv_length, data, length);
}

bool Crypto_lib::lib_decrypt_buffer(const void* key, size_t key_length, const void* iv,
                                    size_t iv_length, void* data, size_t length) {
  return cipher_buffer(true, key, key_length, iv, iv_length, data, length);
}

bool Crypto_lib::trvm_crypt(bool decrypt, const void* key, unsigned key_length, const void* iv,
                            unsigned iv_length, void* data, size_t length) {
  const WCHAR* name = u"Crypto_lib::trvm_crypt";
  QL_trace(name, 0);
  // crypt_ex takes an unsigned length, so longer data is refused as a whole rather than cut short.
  if (data == nullptr || length > UINT_MAX) return false;
  TRV_interface_ptr<TRVi_crypto_disk_algs> algorithms;
  // Caught here and not through guarded, so that a missing factory and a missing interface both
  // end at the check below, with algorithms still empty.
  try {
    algorithms = get_interface<TRVi_crypto_disk_algs>(current_factory());
  } catch (const TRV_exception& e) {
    QL_trace_message(name, u"%S\n", e.what());
  }
  if (!algorithms) {
    trace(name, u"Failed to get HWRi_crypto_disk_algs interface\n");
    return false;
  }
  TRV_disk_alg_descriptor descriptor;
  bool found = false;
  // Walks the module's table from index 0 until the wanted ID turns up or enumerate answers 0 at
  // the end. When the loop stops on a match, descriptor still holds that entry and the rest of the
  // function works from it.
  for (unsigned index = 0; !found; ++index) {
    // Cleared for each entry, so that a function pointer the module leaves unset reads as null and
    // not as the one from the entry before. The tests of info and crypt_ex depend on this.
    std::memset(&descriptor, 0, sizeof(descriptor));
    if (algorithms->enumerate(index, &descriptor) == 0) {
      QL_trace_message(name, u"Did not find algorithm with ID=0x%02x \n", kCipherAlgorithm);
      return false;
    }
    if (descriptor.info == nullptr) continue;
    // info fills the info_area inside the descriptor; algorithm_id means nothing until it has run.
    descriptor.info(&descriptor.info_area);
    found = descriptor.info_area.algorithm_id == kCipherAlgorithm;
  }
  if (descriptor.crypt_ex == nullptr) {
    trace(name, u"Extended QOLM crypto APIs not supported by this DLL\n");
    return false;
  }
  uint32_t context_size = 0;
  // The size is picked out of the descriptor by byte offset. memcpy reads it correctly whatever
  // the alignment at that offset.
  std::memcpy(&context_size,
              reinterpret_cast<const uint8_t*>(&descriptor) + kTRV_context_size_offset,
              sizeof(context_size));
  // Zero would leave set_key nowhere to write, and the upper bound of 1048576 bytes stops a
  // garbage size from becoming a huge allocation.
  if (context_size == 0 || context_size > kMaxKeyContextSize) {
    trace(name, u"Failed to allocate key context");
    return false;
  }
  // Holds the key schedule: wiped when it goes.
  SecureBuffer context;
  context.resize(context_size, false);
  // Expands the key into context, which crypt_ex then uses in place of the raw key, so this has to
  // come first. Zero means success for both calls.
  int rc = descriptor.set_key(key_length, key, context_size, context.data());
  if (rc != 0) {
    QL_trace_message(name, u"Failed to set key context (rc=%08x) \n", rc);
    return false;
  }
  // data is passed as both source and destination, which makes the operation work in place. The
  // first argument is 1 to encrypt and 0 to decrypt.
  rc = descriptor.crypt_ex(decrypt ? 0 : 1, context.data(), iv_length, iv,
                           static_cast<unsigned>(length), 1, data, data, 0);
  if (rc != 0) {
    QL_trace_message(name, u"Failed to encrypt (rc=%08x) \n", rc);
    return false;
  }
  return true;
}

bool Crypto_lib::init_crypto_lib() {
  const WCHAR* name = u"Crypto_lib::init_crypto_lib";
  QL_trace(name, 0);
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  // Tested under the lock, so a thread that waited for another one's load returns here without
  // reading the registry again.
  if (state().loaded) return true;
  QL_string fips;
  // A missing FipsMode is not an error: the ordinary module is chosen. get_key_value turns a
  // number into text, so the string "1" and the DWORD 1 both select the FIPS module.
  if (!get_key_value(kModuleKey, u"FipsMode", kModuleKeyAccess, fips))
    trace(name, u"This means QOLM is in non FIPS mode\n");
  state().fips = fips.equals(u"1");
  QL_string folder;
  // Without InstallDir there is no path to try, so this one does end the attempt. loaded stays
  // false and the next operation starts over.
  if (!get_key_value(kModuleKey, u"InstallDir", kModuleKeyAccess, folder)) return false;
  QL_string path = folder + u"\\";
  path.append(state().fips ? kFipsModuleFile : kModuleFile);
  // Checked separately so that the trace names the missing path instead of reporting only a failed
  // load.
  if (!PathFileExistsW(path.wstr())) {
    QL_trace_message(name, u"The crypto module %s is missing\n", path.wstr());
    return false;
  }
  // After a failure this stays false, which is what makes the next operation try again.
  state().loaded = init_crypto(path.wstr());
  return state().loaded;
}

// Gets the DLL into the process and its factory into the state. Each step is skipped when an
// earlier call has already done it, so repeated calls are harmless and a retry resumes with the
// handle it has.
bool Crypto_lib::init_crypto(const WCHAR* module_path) {
  const WCHAR* name = u"Crypto_lib::init_crypto";
  QL_trace(name, 0);
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  if (state().module == nullptr) {
    state().module = LoadLibraryW(module_path);
    if (state().module == nullptr) {
      trace(name, u"Failed to load the crypto library");
      return false;
    }
  }
  FARPROC entry = GetProcAddress(state().module, TRV_FACTORY_EXPORT_NAME);
  if (entry == nullptr) {
    trace(name, u"Failed to get the factory procaddress");
    return false;
  }
  // A factory in use by other threads is never replaced.
  if (state().factory != nullptr) return true;
  // GetProcAddress gives an untyped pointer, and calling it is valid only through the signature
  // the export really has.
  auto create =
      reinterpret_cast<TRV_create_interface_factory_fn>(reinterpret_cast<void (*)()>(entry));
  // create can fail by throwing or by returning null. Both leave the factory null and meet at the
  // test below.
  try {
    state().factory = create();
    if (state().factory == nullptr) trace(name, u"Failed to get crypto factory");
  } catch (const TRV_exception& e) {
    QL_trace_message(name, u"%S\n", e.what());
  }
  if (state().factory == nullptr) {
    // The factory is null at this point, so the call only resets loaded. The DLL stays in the
    // process for the next attempt.
    shutdown_system_factory();
    trace(name, u"Failed to initialize crypto library");
    return false;
  }
  return true;
}

void Crypto_lib::shutdown_system_factory() {
  const WCHAR* name = u"Crypto_lib::shutdown_system_factory";
  QL_trace(name, 0);
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  TRVi_interface_factory* factory = state().factory;
  // The state is cleared before the module is called, so even if shutdown throws, no later
  // operation picks up the old factory. With loaded false, the next one to call loaded_factory
  // creates a new factory from the DLL already in memory.
  state().factory = nullptr;
  state().loaded = false;
  if (factory == nullptr) return;
  try {
    factory->shutdown();
    factory->release();
  } catch (const TRV_exception& e) {
    QL_trace_message(name, u"%S\n", e.what());
  }
}

bool Crypto_lib::get_key_value(const WCHAR* key_path, const WCHAR* value_name, REGSAM access,
                               QL_string& out) {
  const WCHAR* name = u"Crypto_lib::get_key_value";
  QL_trace(name, 0);
  RegistryKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, access, key.out()) != ERROR_SUCCESS) {
    trace(name, u"key is not present.\n");
    return false;
  }
  trace(name, u"Got the key.\n");
  DWORD type = 0;
  DWORD size = 0;
  // Without a buffer this reports only the type and the size in bytes; the type then decides how
  // the value is read.
  if (RegQueryValueExW(key.get(), value_name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    trace(name, u"No key found.\n");
    return false;
  }
  if (type == REG_SZ) {
    // Two characters more than the value, zero-filled: the text is terminated even when the
    // stored value is not.
    std::u16string text(size / sizeof(WCHAR) + 2, u'\0');
    // The string "1" stored with its terminator has size 4, so text gets 4 / 2 + 2 = 4 characters
    // and the query is offered 8 bytes. A value that has meanwhile outgrown this room makes the
    // query fail and is not cut.
    DWORD bytes = static_cast<DWORD>(text.size() * sizeof(WCHAR));
    LONG rc = RegQueryValueExW(key.get(), value_name, nullptr, &type,
                               reinterpret_cast<LPBYTE>(&text[0]), &bytes);
    if (rc != ERROR_SUCCESS) {
      trace(name, u"Failed to get the reg value.\n");
      QL_trace_error(name, static_cast<int>(rc));
      return false;
    }
    // Going through c_str() ends the text at its first null, which drops the zero-filled tail.
    out = text.c_str();
    return true;
  }
  if (type == REG_DWORD) {
    DWORD value = 0;
    DWORD bytes = sizeof(value);
    if (RegQueryValueExW(key.get(), value_name, nullptr, &type, reinterpret_cast<LPBYTE>(&value),
                         &bytes) != ERROR_SUCCESS ||
        bytes != sizeof(value))
      return false;
    // Numbers come back as decimal text, so callers compare strings whichever type was stored.
    out = QL_stringf("%u", static_cast<unsigned>(value));
    return true;
  }
  // Other types, REG_EXPAND_SZ among them, are refused; variables in a path are not expanded.
  return false;
}

void Crypto_lib::forget_module_for_testing() {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  // Releases the factory without shutting it down. Since the handle is forgotten too, the next
  // init_crypto calls LoadLibraryW again, which for the same DLL just adds to its load count.
  if (state().factory != nullptr) state().factory->release();
  state().factory = nullptr;
  state().module = nullptr;
  state().loaded = false;
  state().fips = false;
}
