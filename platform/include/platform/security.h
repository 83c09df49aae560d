// Process tokens, SIDs and accounts over the identity of identity.h.
#pragma once

#include "platform/handles.h"
#include "platform/win32.h"

typedef void* PSID;
struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};
enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenElevationType = 18, TokenElevation = 20 };
enum TOKEN_ELEVATION_TYPE { TokenElevationTypeDefault = 1, TokenElevationTypeFull, TokenElevationTypeLimited };
enum SID_NAME_USE { SidTypeUser = 1, SidTypeGroup, SidTypeDomain, SidTypeAlias, SidTypeWellKnownGroup };
typedef SID_NAME_USE* PSID_NAME_USE;
enum EXTENDED_NAME_FORMAT { NameUnknown = 0, NameFullyQualifiedDN = 1, NameSamCompatible = 2, NameDisplay = 3 };
enum COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS,
  ComputerNameDnsHostname,
  ComputerNameDnsDomain,
  ComputerNameDnsFullyQualified,
  ComputerNamePhysicalNetBIOS,
  ComputerNamePhysicalDnsHostname,
  ComputerNamePhysicalDnsDomain,
  ComputerNamePhysicalDnsFullyQualified
};

#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define TOKEN_QUERY 0x0008u
#define TOKEN_READ 0x00020008u
#define SECURITY_MAX_SID_SIZE 68

extern "C" {
// Only the own process can be opened (ERROR_ACCESS_DENIED for others that exist).
ZPH_PLATFORM_API HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
ZPH_PLATFORM_API BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
// Size first: too small a buffer gives ERROR_INSUFFICIENT_BUFFER and *returnLength.
ZPH_PLATFORM_API BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info,
                                          DWORD infoLength, LPDWORD returnLength);
ZPH_PLATFORM_API BOOL IsValidSid(PSID sid);
ZPH_PLATFORM_API DWORD GetLengthSid(PSID sid);
ZPH_PLATFORM_API BOOL EqualSid(PSID a, PSID b);
ZPH_PLATFORM_API BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);
// The text is allocated with LocalAlloc; the caller frees it with LocalFree.
ZPH_PLATFORM_API BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
ZPH_PLATFORM_API BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);
// Local system only (null or empty system name). Sizes first: ERROR_INSUFFICIENT_BUFFER with
// both sizes set; an unknown account gives ERROR_NONE_MAPPED.
ZPH_PLATFORM_API BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize,
                                         LPWSTR domain, LPDWORD domainSize, PSID_NAME_USE use);
ZPH_PLATFORM_API BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameSize,
                                        LPWSTR domain, LPDWORD domainSize, PSID_NAME_USE use);
// NameSamCompatible ("DOMAIN\user") and NameDisplay; ERROR_MORE_DATA with *size for short buffers.
ZPH_PLATFORM_API BOOL GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR name, ULONG* size);
ZPH_PLATFORM_API BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size);
}
