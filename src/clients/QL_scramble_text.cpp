#include "clients/QL_scramble_text.h"

#include <cstddef>
#include <string>

#include "host/core_scrambler_constants.h"

namespace {

using zph::core::kScramblerOffset;
using zph::core::kScramblerSeed;

constexpr size_t kUnitsPerBitUnit = 15;

uint16_t byte_swap(uint16_t unit) { return static_cast<uint16_t>((unit >> 8) | (unit << 8)); }

size_t text_length(const WCHAR* text) { return std::char_traits<WCHAR>::length(text); }

}  // namespace

HRESULT QL_scramble_text(const WCHAR* text, BSTR* out) {
  if (text == nullptr || out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  const size_t n = text_length(text);
  const size_t m = (16 * n + 14) / kUnitsPerBitUnit;
  if (m > 0x3FFFFFFF) return E_OUTOFMEMORY;  // a BSTR's byte length must fit 32 bits
  BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(m));
  if (result == nullptr) return E_OUTOFMEMORY;

  uint16_t prev = kScramblerSeed;
  for (size_t i = 0; i < n; ++i) {
    const uint16_t unit = byte_swap(static_cast<uint16_t>(text[i] ^ prev));
    result[i] = unit;
    prev = unit;
  }
  uint16_t bits = 0;
  for (size_t j = 0; j < n; ++j) {
    const uint16_t chained = result[j];
    result[j] = static_cast<WCHAR>((chained & 0x7FFF) + kScramblerOffset);
    if (chained & 0x8000) bits = static_cast<uint16_t>(bits | (1u << (j % kUnitsPerBitUnit)));
    if (j % kUnitsPerBitUnit == kUnitsPerBitUnit - 1 || j == n - 1) {
      result[n + j / kUnitsPerBitUnit] = static_cast<WCHAR>(bits + kScramblerOffset);
      bits = 0;
    }
  }
  *out = result;
  return S_OK;
}

HRESULT QL_unscramble_text(const WCHAR* text, BSTR* out) {
  if (text == nullptr || out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  const size_t m = text_length(text);
  // For any m, n + ceil(n / 15) <= m, so every top-bit unit read below lies inside the text.
  const size_t n = (kUnitsPerBitUnit * m) / 16;
  if (n > 0x3FFFFFFF) return E_OUTOFMEMORY;
  BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(n));
  if (result == nullptr) return E_OUTOFMEMORY;

  uint16_t bits = 0;
  for (size_t j = 0; j < n; ++j) {
    if (j % kUnitsPerBitUnit == 0)
      bits = static_cast<uint16_t>(text[n + j / kUnitsPerBitUnit] - kScramblerOffset);
    const uint16_t low = static_cast<uint16_t>((text[j] - kScramblerOffset) & 0x7FFF);
    const uint16_t top = static_cast<uint16_t>(((bits >> (j % kUnitsPerBitUnit)) & 1u) << 15);
    result[j] = static_cast<WCHAR>(low | top);
  }
  // Backwards, so that the unit before each one is still its chained form when it is used.
  for (size_t i = n; i-- > 0;) {
    const uint16_t prev = i > 0 ? static_cast<uint16_t>(result[i - 1]) : kScramblerSeed;
    result[i] = static_cast<WCHAR>(byte_swap(result[i]) ^ prev);
  }
  *out = result;
  return S_OK;
}
