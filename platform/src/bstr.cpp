// BSTR blocks: [32-bit byte length][bytes][zero padding to an even length][16-bit zero].
// The padding and terminator make a BSTR of any byte length end in a whole zero unit.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/oleauto.h"
#include "platform/text.h"

namespace {

std::atomic<zph::platform::BstrFreeHook> g_free_hook{nullptr};

constexpr size_t kPrefixBytes = sizeof(uint32_t);

size_t block_bytes(uint32_t byte_length) {
  size_t padded = (static_cast<size_t>(byte_length) + 1) & ~static_cast<size_t>(1);
  return kPrefixBytes + padded + sizeof(WCHAR);
}

BYTE* block_of(BSTR text) { return reinterpret_cast<BYTE*>(text) - kPrefixBytes; }

uint32_t byte_length_of(BSTR text) {
  uint32_t length;
  std::memcpy(&length, block_of(text), sizeof(length));
  return length;
}

// `source` may be null: the text is then zero-filled.
BSTR allocate(const void* source, uint32_t byte_length) {
  size_t total = block_bytes(byte_length);
  auto* block = static_cast<BYTE*>(std::malloc(total));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &byte_length, sizeof(byte_length));
  BYTE* data = block + kPrefixBytes;
  if (source != nullptr) {
    std::memcpy(data, source, byte_length);
  } else {
    std::memset(data, 0, byte_length);
  }
  std::memset(data + byte_length, 0, total - kPrefixBytes - byte_length);
  return reinterpret_cast<BSTR>(data);
}

}  // namespace

extern "C" {

BSTR WINAPI SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  size_t units = wcslen(text);
  if (units > UINT32_MAX / sizeof(WCHAR)) return nullptr;
  return allocate(text, static_cast<uint32_t>(units * sizeof(WCHAR)));
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > UINT32_MAX / sizeof(WCHAR)) return nullptr;
  return allocate(text, static_cast<uint32_t>(length * sizeof(WCHAR)));
}

BSTR WINAPI SysAllocStringByteLen(LPCSTR bytes, UINT length) { return allocate(bytes, length); }

void WINAPI SysFreeString(BSTR text) {
  if (text == nullptr) return;
  BYTE* block = block_of(text);
  const size_t bytes = block_bytes(byte_length_of(text));
  OPENSSL_cleanse(block, bytes);
  if (auto hook = g_free_hook.load(std::memory_order_acquire)) hook(block, bytes);
  std::free(block);
}

UINT WINAPI SysStringLen(BSTR text) {
  return text == nullptr ? 0 : byte_length_of(text) / sizeof(WCHAR);
}

UINT WINAPI SysStringByteLen(BSTR text) { return text == nullptr ? 0 : byte_length_of(text); }
}

namespace zph::platform {

void set_bstr_free_hook(BstrFreeHook hook) { g_free_hook.store(hook, std::memory_order_release); }

}  // namespace zph::platform
