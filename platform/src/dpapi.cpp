#include "platform/dpapi.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/identity.h"
#include "platform/settings.h"

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kKeyIdSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr unsigned char kMagic[4] = {'Z', 'D', 'P', '1'};
constexpr size_t kHeaderSize = sizeof kMagic + kKeyIdSize + kNonceSize;

// Key bytes wiped whenever they go.
struct MasterKey {
  std::array<unsigned char, kKeySize> bytes{};
  ~MasterKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

enum class KeyState { Ok, Missing, Unreadable };

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The SID text names the key file: only a well-formed SID may, so no setting reaches
// another path.
bool identity_sid(std::string& sid) {
  const std::u16string text = zph::platform::process_sid();
  if (!zph::platform::sid_from_text(text)) return false;
  sid = zph::platform::utf16_to_utf8(text);
  for (char c : sid)
    if (!(c == 'S' || c == '-' || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string key_path(const std::string& sid) {
  return zph::platform::root_subdir("dpapi") + "/" + sid + ".key";
}

KeyState read_key(const std::string& path, MasterKey& key) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? KeyState::Missing : KeyState::Unreadable;
  // One byte more than a key: a longer file is damaged, not a key.
  unsigned char buffer[kKeySize + 1];
  size_t done = 0;
  for (;;) {
    const ssize_t n = read(fd.get(), buffer + done, sizeof buffer - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OPENSSL_cleanse(buffer, sizeof buffer);
      return KeyState::Unreadable;
    }
    if (n == 0 || (done += static_cast<size_t>(n)) == sizeof buffer) break;
  }
  const bool whole = done == kKeySize;
  if (whole) std::memcpy(key.bytes.data(), buffer, kKeySize);
  OPENSSL_cleanse(buffer, sizeof buffer);
  // A damaged store is never replaced: every blob of the identity depends on it.
  return whole ? KeyState::Ok : KeyState::Unreadable;
}

bool write_all(int fd, const unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The identity's key, made when it has none. A new key is written whole to a private file
// and linked into place; link never replaces, so of two processes making a key at once one
// wins and the other reads the winner's.
KeyState load_or_create_key(const std::string& path, MasterKey& key) {
  const KeyState state = read_key(path, key);
  if (state != KeyState::Missing) return state;
  static std::atomic<unsigned> counter{0};
  const std::string temp =
      path + ".new." + std::to_string(getpid()) + "." + std::to_string(++counter);
  MasterKey fresh;
  if (RAND_bytes(fresh.bytes.data(), static_cast<int>(kKeySize)) != 1) return KeyState::Unreadable;
  {
    Fd out(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return KeyState::Unreadable;
    if (!write_all(out.get(), fresh.bytes.data(), kKeySize) || fsync(out.get()) != 0) {
      unlink(temp.c_str());
      return KeyState::Unreadable;
    }
  }
  const int linked = link(temp.c_str(), path.c_str());
  const int link_error = errno;
  unlink(temp.c_str());
  if (linked != 0 && link_error != EEXIST) return KeyState::Unreadable;
  if (linked == 0) {
    const std::string folder = path.substr(0, path.rfind('/'));
    Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) fsync(dir.get());
  }
  return read_key(path, key);
}

void key_id(const MasterKey& key, unsigned char (&id)[kKeyIdSize]) {
  static const char kLabel[] = "dpapi key id";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, kLabel, sizeof kLabel - 1);
  EVP_DigestUpdate(md, key.bytes.data(), key.bytes.size());
  EVP_DigestFinal_ex(md, digest, &size);
  EVP_MD_CTX_free(md);
  std::memcpy(id, digest, kKeyIdSize);
  OPENSSL_cleanse(digest, sizeof digest);
}

void append_u32(std::vector<unsigned char>& out, size_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<unsigned char>(value >> shift));
}

// What the tag covers besides the data: the header, the identity and the entropy, each
// with its length so no two bindings read alike.
std::vector<unsigned char> associated_data(const unsigned char* header, const std::string& sid,
                                           const DATA_BLOB* entropy) {
  std::vector<unsigned char> aad(header, header + sizeof kMagic + kKeyIdSize);
  append_u32(aad, sid.size());
  aad.insert(aad.end(), sid.begin(), sid.end());
  const size_t size = entropy == nullptr ? 0 : entropy->cbData;
  append_u32(aad, size);
  if (size > 0) aad.insert(aad.end(), entropy->pbData, entropy->pbData + size);
  return aad;
}

bool valid_blob(const DATA_BLOB* blob) {
  return blob != nullptr && (blob->cbData == 0 || blob->pbData != nullptr);
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL check_arguments(DATA_BLOB* in, DATA_BLOB* entropy, CRYPTPROTECT_PROMPTSTRUCT* prompt,
                     DWORD flags, DATA_BLOB* out) {
  if (!valid_blob(in) || out == nullptr || (entropy != nullptr && !valid_blob(entropy)))
    return fail(ERROR_INVALID_PARAMETER);
  if (prompt != nullptr || (flags & ~static_cast<DWORD>(CRYPTPROTECT_UI_FORBIDDEN)) != 0)
    return fail(ERROR_NOT_SUPPORTED);
  return TRUE;
}

}  // namespace

extern "C" BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr,
                                 DATA_BLOB* pOptionalEntropy, LPVOID,
                                 CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                                 DATA_BLOB* pDataOut) {
  if (!check_arguments(pDataIn, pOptionalEntropy, pPromptStruct, dwFlags, pDataOut)) return FALSE;
  if (szDataDescr != nullptr) return fail(ERROR_NOT_SUPPORTED);
  std::string sid;
  MasterKey key;
  if (!identity_sid(sid) || load_or_create_key(key_path(sid), key) != KeyState::Ok)
    return fail(NTE_BAD_KEYSET);

  const size_t size = kHeaderSize + pDataIn->cbData + kTagSize;
  auto* blob = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, size));
  if (blob == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(blob, kMagic, sizeof kMagic);
  unsigned char id[kKeyIdSize];
  key_id(key, id);
  std::memcpy(blob + sizeof kMagic, id, kKeyIdSize);
  unsigned char* nonce = blob + sizeof kMagic + kKeyIdSize;
  unsigned char* cipher = blob + kHeaderSize;
  const std::vector<unsigned char> aad = associated_data(blob, sid, pOptionalEntropy);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  bool ok =
      ctx && RAND_bytes(nonce, static_cast<int>(kNonceSize)) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && pDataIn->cbData > 0)
    ok = EVP_EncryptUpdate(ctx.get(), cipher, &n, pDataIn->pbData,
                           static_cast<int>(pDataIn->cbData)) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), cipher + pDataIn->cbData, &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                           cipher + pDataIn->cbData) == 1;
  if (!ok) {
    OPENSSL_cleanse(blob, size);
    LocalFree(blob);
    return fail(NTE_BAD_KEYSET);
  }
  pDataOut->cbData = static_cast<DWORD>(size);
  pDataOut->pbData = blob;
  return TRUE;
}

extern "C" BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr,
                                   DATA_BLOB* pOptionalEntropy, LPVOID,
                                   CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                                   DATA_BLOB* pDataOut) {
  if (ppszDataDescr != nullptr) *ppszDataDescr = nullptr;
  if (!check_arguments(pDataIn, pOptionalEntropy, pPromptStruct, dwFlags, pDataOut)) return FALSE;
  const unsigned char* blob = pDataIn->pbData;
  if (pDataIn->cbData < kHeaderSize + kTagSize || std::memcmp(blob, kMagic, sizeof kMagic) != 0)
    return fail(ERROR_INVALID_DATA);
  std::string sid;
  MasterKey key;
  if (!identity_sid(sid)) return fail(NTE_BAD_KEYSET);
  switch (read_key(key_path(sid), key)) {
    case KeyState::Ok:
      break;
    case KeyState::Missing:
      // No key of this identity: no blob can be its own.
      return fail(NTE_BAD_KEY_STATE);
    case KeyState::Unreadable:
      return fail(NTE_BAD_KEYSET);
  }
  unsigned char id[kKeyIdSize];
  key_id(key, id);
  if (CRYPTO_memcmp(id, blob + sizeof kMagic, kKeyIdSize) != 0) return fail(NTE_BAD_KEY_STATE);

  const size_t size = pDataIn->cbData - kHeaderSize - kTagSize;
  const unsigned char* cipher = blob + kHeaderSize;
  auto* plain = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, size));
  if (plain == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
  const std::vector<unsigned char> aad = associated_data(blob, sid, pOptionalEntropy);
  unsigned char tag[kTagSize];
  std::memcpy(tag, cipher + size, kTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(),
                         blob + sizeof kMagic + kKeyIdSize) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && size > 0)
    ok = EVP_DecryptUpdate(ctx.get(), plain, &n, cipher, static_cast<int>(size)) == 1;
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), plain + size, &n) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain, size);
    LocalFree(plain);
    return fail(ERROR_INVALID_DATA);
  }
  pDataOut->cbData = static_cast<DWORD>(size);
  pDataOut->pbData = plain;
  return TRUE;
}
