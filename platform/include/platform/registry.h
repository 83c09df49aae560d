// The registry: hives are files under $ZPH_ROOT/registry ("HKLM.hive", "HKU/<SID>.hive");
// HKEY_CURRENT_USER is HKEY_USERS\<the process user's SID>. Key and value names match
// ignoring case and subkeys enumerate in sorted (case-folded) order. Every write re-reads the
// hive under an exclusive lock and replaces it atomically, so processes never lose updates.
// Access masks are checked as on Windows (a key opened for reading cannot be written);
// KEY_WOW64_* flags are accepted and change nothing. Values enumerate in name order.
#pragma once

#include "platform/win32.h"

struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu

#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

#define ERROR_BADDB 1009L

extern "C" {
ZPH_PLATFORM_API LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
ZPH_PLATFORM_API LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass,
                                      DWORD options, REGSAM desired, const LPSECURITY_ATTRIBUTES security,
                                      PHKEY result, LPDWORD disposition);
// Null data with a size asks for type and size; a short buffer gives ERROR_MORE_DATA with
// *dataSize set to the size needed.
ZPH_PLATFORM_API LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                       LPBYTE data, LPDWORD dataSize);
ZPH_PLATFORM_API LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                                     const BYTE* data, DWORD dataSize);
ZPH_PLATFORM_API LONG RegDeleteValueW(HKEY key, LPCWSTR valueName);
// Refuses a key with subkeys (ERROR_ACCESS_DENIED), as on Windows.
ZPH_PLATFORM_API LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);
ZPH_PLATFORM_API LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// nameSize in characters; ERROR_NO_MORE_ITEMS past the last subkey.
ZPH_PLATFORM_API LONG RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD nameSize);
ZPH_PLATFORM_API LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize,
                                    LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);
ZPH_PLATFORM_API LONG RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classSize, LPDWORD reserved,
                                       LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                                       LPDWORD values, LPDWORD maxValueNameLength,
                                       LPDWORD maxValueLength, LPDWORD securityDescriptorSize,
                                       FILETIME* lastWriteTime);
ZPH_PLATFORM_API LONG RegCloseKey(HKEY key);
}
