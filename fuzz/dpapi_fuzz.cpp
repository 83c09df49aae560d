// Feeds arbitrary bytes to the data-protection layer: as a protected blob to unprotect, as
// data (with entropy) that must unprotect to itself once protected, and as the identity's
// key-store file. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "platform/dpapi.h"
#include "platform/identity.h"
#include "platform/localmem.h"
#include "platform/settings.h"
#include "platform/codepage.h"

namespace {

// Owns the buffer a crypt call allocates, so LocalFree runs on each return path once the bytes are
// copied out. A copy of this struct would free the same buffer twice.
struct Output {
  DATA_BLOB blob{0, nullptr};
  ~Output() {
    if (blob.pbData != nullptr) LocalFree(blob.pbData);
  }
};

// The blob borrows the vector's storage, so the vector must outlive the call and keep its size
// meanwhile.
DATA_BLOB blobOf(std::vector<BYTE>& bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), bytes.data()};
}

// Takes its vectors by value because DATA_BLOB needs writable pointers. Empty entropy goes in as a
// null pointer, as in protect, so both sides agree.
bool unprotect(std::vector<BYTE> blob, std::vector<BYTE> entropy, std::vector<BYTE>* plain) {
  DATA_BLOB in = blobOf(blob);
  DATA_BLOB extra = blobOf(entropy);
  Output out;
  if (!CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    return false;
  if (plain != nullptr) plain->assign(out.blob.pbData, out.blob.pbData + out.blob.cbData);
  return true;
}

bool protect(std::vector<BYTE> data, std::vector<BYTE> entropy, std::vector<BYTE>* blob) {
  DATA_BLOB in = blobOf(data);
  DATA_BLOB extra = blobOf(entropy);
  Output out;
  if (!CryptProtectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    return false;
  blob->assign(out.blob.pbData, out.blob.pbData + out.blob.cbData);
  return true;
}

std::string keyFile() {
  return zph::platform::root_subdir("dpapi") + "/" +
         zph::platform::utf16_to_utf8(zph::platform::process_sid()) + ".key";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zph_fuzz::makeRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<BYTE> rest(data + 1, data + size);
  switch (data[0] % 3) {
    case 0:
      unprotect(rest, {}, nullptr);
      break;
    case 1: {
      // The first byte of the rest says how much of it is entropy.
      const size_t split = rest.empty() ? 0 : 1 + rest[0] % rest.size();
      // With 5 bytes in rest and rest[0] = 7, split is 1 + 7 % 5 = 3: bytes 1 and 2 are entropy, 3
      // and 4 are data. Either part may be empty.
      const std::vector<BYTE> entropy(rest.begin() + (split > 0 ? 1 : 0), rest.begin() + split);
      const std::vector<BYTE> plain(rest.begin() + split, rest.end());
      std::vector<BYTE> blob, back;
      if (!protect(plain, entropy, &blob)) std::abort();
      if (!unprotect(blob, entropy, &back) || back != plain) std::abort();
      break;
    }
    default: {
      std::vector<BYTE> blob;
      const std::vector<BYTE> secret{1, 2, 3};
      // Made before the key file is replaced, so the later unprotect meets a blob from before the
      // change.
      protect(secret, {}, &blob);
      const std::string path = keyFile();
      {
        // The inner scope closes the stream, which flushes the bytes to disk before unprotect
        // runs.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(rest.data()), static_cast<std::streamsize>(rest.size()));
      }
      unprotect(blob, {}, nullptr);
      std::vector<BYTE> again;
      protect(secret, {}, &again);
      // Removed so that the next input does not start with this one's key file.
      std::remove(path.c_str());
      break;
    }
  }
  return 0;
}
