#include "DiskAlgs.h"

#include <algorithm>
#include <cstring>

#include "CbcCs3Cipher.h"
#include "SecureBytes.h"

namespace zph::cryptomodule {

namespace {

// The key context as the module lays it out in the caller's memory. Read and written with
// memcpy: the caller's allocation need not be aligned.
struct KeyContext {
  uint32_t magic;
  uint32_t key_length;
  uint8_t key[kCs3KeyLength];
};
constexpr uint32_t kKeyContextMagic = 0x31534343;  // "CCS1"

void aes256_cs3_info(void* info_area) {
  if (info_area == nullptr) return;
  TRV_disk_alg_info info{};
  info.algorithm_id = TRV_DISK_ALG_AES256_CBC_CS3;
  std::strncpy(info.name, "AES-256-CBC-CS3", sizeof info.name - 1);
  info.key_length = kCs3KeyLength;
  info.block_size = kCs3BlockSize;
  info.iv_length = kCs3BlockSize;
  info.context_size = sizeof(KeyContext);
  std::memcpy(info_area, &info, sizeof info);
}

int aes256_cs3_set_key(unsigned key_length, const void* key, unsigned context_size, void* context) {
  if (key == nullptr || context == nullptr) return static_cast<int>(TRV_DISK_E_PARAMETER);
  if (key_length != kCs3KeyLength) return static_cast<int>(TRV_DISK_E_KEY_LENGTH);
  if (context_size < sizeof(KeyContext)) return static_cast<int>(TRV_DISK_E_CONTEXT_SIZE);
  KeyContext ctx{};
  ScopedCleanse wipe(&ctx, sizeof ctx);
  ctx.magic = kKeyContextMagic;
  ctx.key_length = key_length;
  std::memcpy(ctx.key, key, kCs3KeyLength);
  std::memcpy(context, &ctx, sizeof ctx);
  return TRV_DISK_OK;
}

int aes256_cs3_crypt_ex(int encrypt, void* context, unsigned iv_length, const void* iv,
                        unsigned data_length, int unit_count, const void* input, void* output,
                        int reserved) {
  if (data_length < kCs3BlockSize) return static_cast<int>(TRV_DISK_E_DATA_LENGTH);
  if ((encrypt != 0 && encrypt != 1) || context == nullptr || iv == nullptr || iv_length == 0 ||
      input == nullptr || output == nullptr || unit_count != 1 || reserved != 0) {
    return static_cast<int>(TRV_DISK_E_PARAMETER);
  }
  KeyContext ctx;
  ScopedCleanse wipe_ctx(&ctx, sizeof ctx);
  std::memcpy(&ctx, context, sizeof ctx);
  if (ctx.magic != kKeyContextMagic || ctx.key_length != kCs3KeyLength) {
    return static_cast<int>(TRV_DISK_E_CONTEXT);
  }
  // Never more IV bytes than the caller gave; a short IV is padded with zeros.
  uint8_t iv_block[kCs3BlockSize] = {};
  ScopedCleanse wipe_iv(iv_block, sizeof iv_block);
  std::memcpy(iv_block, iv, std::min<size_t>(iv_length, sizeof iv_block));
  if (!cbc_cs3_crypt(encrypt == 1, ctx.key, iv_block, static_cast<const uint8_t*>(input),
                     static_cast<uint8_t*>(output), data_length)) {
    return static_cast<int>(TRV_DISK_E_CIPHER);
  }
  return TRV_DISK_OK;
}

}  // namespace

unsigned DiskAlgs::count() { return 1; }

int DiskAlgs::enumerate(unsigned index, TRV_disk_alg_descriptor* descriptor) {
  if (descriptor == nullptr || index >= count()) return 0;
  std::memset(descriptor, 0, sizeof *descriptor);
  descriptor->info = &aes256_cs3_info;
  descriptor->set_key = &aes256_cs3_set_key;
  descriptor->crypt_ex = &aes256_cs3_crypt_ex;
  return 1;
}

}  // namespace zph::cryptomodule
