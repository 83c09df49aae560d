// Data protection for the process token's user: a blob that only the same identity, with the
// same optional entropy, can open again. The blob is AES-256-GCM under a master key of the
// identity, kept owner-only under the root ("dpapi/<SID>.key") and made on first use.
// Output is allocated with LocalAlloc; the caller frees it with LocalFree.
//
// Failures and their last error:
// - the blob does not open for this identity and entropy (another identity, another entropy,
//   damaged or not a blob): ERROR_INVALID_DATA, or NTE_BAD_KEY_STATE when the blob names a
//   master key this identity does not have;
// - the identity's key store cannot be read or made (an outage, not a fault of the blob):
//   NTE_BAD_KEYSET;
// - a description, a prompt or a flag other than CRYPTPROTECT_UI_FORBIDDEN:
//   ERROR_NOT_SUPPORTED; a null blob or output: ERROR_INVALID_PARAMETER.
#pragma once

#include "platform/localmem.h"
#include "platform/win32.h"

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
typedef DATA_BLOB* PDATA_BLOB;

struct CRYPTPROTECT_PROMPTSTRUCT;

#define CRYPTPROTECT_UI_FORBIDDEN 0x1

#define NTE_BAD_KEY_STATE static_cast<DWORD>(0x8009000Bu)
#define NTE_BAD_KEYSET static_cast<DWORD>(0x80090016u)

extern "C" {
ZPH_PLATFORM_API BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr,
                                       DATA_BLOB* pOptionalEntropy, LPVOID pvReserved,
                                       CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                                       DATA_BLOB* pDataOut);
// *ppszDataDescr (when asked for) is set to null: blobs carry no description.
ZPH_PLATFORM_API BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr,
                                         DATA_BLOB* pOptionalEntropy, LPVOID pvReserved,
                                         CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                                         DATA_BLOB* pDataOut);
}
