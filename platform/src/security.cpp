#include "platform/security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/handles.h"
#include "platform/identity.h"
#include "platform/localmem.h"
#include "platform/text.h"
#include "win_buffers.h"

namespace {

using zph::platform::Identity;

class ProcessObject final : public zph::platform::KernelObject {};

// A token is a snapshot of the identity when it was opened, as on Windows.
class TokenObject final : public zph::platform::KernelObject {
 public:
  explicit TokenObject(Identity identity) : identity(std::move(identity)) {}
  Identity identity;
};

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool local_system_name(LPCWSTR name) {
  if (name == nullptr || *name == 0) return true;
  if (name[0] == u'\\' && name[1] == u'\\') name += 2;
  return _wcsicmp(name, zph::platform::computer_netbios_name().c_str()) == 0 || wcscmp(name, u".") == 0;
}

}  // namespace

extern "C" HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  if (processId == static_cast<DWORD>(getpid())) return zph::platform::handle_insert(std::make_shared<ProcessObject>());
  struct stat st {};
  std::string proc = "/proc/" + std::to_string(processId);
  SetLastError(stat(proc.c_str(), &st) == 0 ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
  return nullptr;
}

extern "C" BOOL OpenProcessToken(HANDLE process, DWORD, PHANDLE token) {
  if (token == nullptr) return fail(ERROR_INVALID_PARAMETER);
  *token = nullptr;
  if (process != GetCurrentProcess() && !zph::platform::handle_lookup_as<ProcessObject>(process))
    return fail(ERROR_INVALID_HANDLE);
  Identity identity = zph::platform::process_identity();
  if (!zph::platform::sid_from_text(identity.sid)) return fail(ERROR_INVALID_SID);
  *token = zph::platform::handle_insert(std::make_shared<TokenObject>(identity));
  return TRUE;
}

extern "C" BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info,
                                    DWORD infoLength, LPDWORD returnLength) {
  auto object = zph::platform::handle_lookup_as<TokenObject>(token);
  if (!object) return fail(ERROR_INVALID_HANDLE);
  if (returnLength == nullptr) return fail(ERROR_INVALID_PARAMETER);
  switch (infoClass) {
    case TokenUser: {
      auto sid = zph::platform::sid_from_text(object->identity.sid);
      if (!sid) return fail(ERROR_INVALID_SID);
      DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER) + sid->size());
      *returnLength = needed;
      if (info == nullptr || infoLength < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
      // The SID follows the structure in the caller's buffer.
      BYTE* bytes = static_cast<BYTE*>(info);
      std::memcpy(bytes + sizeof(TOKEN_USER), sid->data(), sid->size());
      TOKEN_USER user{{bytes + sizeof(TOKEN_USER), 0}};
      std::memcpy(bytes, &user, sizeof user);
      return TRUE;
    }
    case TokenElevation: {
      *returnLength = sizeof(TOKEN_ELEVATION);
      if (info == nullptr || infoLength < sizeof(TOKEN_ELEVATION)) return fail(ERROR_INSUFFICIENT_BUFFER);
      TOKEN_ELEVATION elevation{object->identity.elevated ? 1u : 0u};
      std::memcpy(info, &elevation, sizeof elevation);
      return TRUE;
    }
    case TokenElevationType: {
      *returnLength = sizeof(TOKEN_ELEVATION_TYPE);
      if (info == nullptr || infoLength < sizeof(TOKEN_ELEVATION_TYPE)) return fail(ERROR_INSUFFICIENT_BUFFER);
      TOKEN_ELEVATION_TYPE type = object->identity.elevated ? TokenElevationTypeFull : TokenElevationTypeDefault;
      std::memcpy(info, &type, sizeof type);
      return TRUE;
    }
  }
  return fail(ERROR_INVALID_PARAMETER);
}

extern "C" BOOL IsValidSid(PSID sid) {
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return bytes != nullptr && bytes[0] == 1 && bytes[1] <= 15 ? TRUE : FALSE;
}

extern "C" DWORD GetLengthSid(PSID sid) {
  return IsValidSid(sid) ? 8u + 4u * static_cast<const BYTE*>(sid)[1] : 0u;
}

extern "C" BOOL EqualSid(PSID a, PSID b) {
  if (!IsValidSid(a) || !IsValidSid(b)) return fail(ERROR_INVALID_SID);
  SetLastError(ERROR_SUCCESS);
  return GetLengthSid(a) == GetLengthSid(b) && std::memcmp(a, b, GetLengthSid(a)) == 0 ? TRUE : FALSE;
}

extern "C" BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
  if (!IsValidSid(source)) return fail(ERROR_INVALID_SID);
  DWORD length = GetLengthSid(source);
  if (destination == nullptr || destinationLength < length) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memmove(destination, source, length);
  return TRUE;
}

extern "C" BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  if (text == nullptr) return fail(ERROR_INVALID_PARAMETER);
  *text = nullptr;
  if (!IsValidSid(sid)) return fail(ERROR_INVALID_SID);
  std::u16string value = zph::platform::sid_to_text(sid);
  auto* out = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (value.size() + 1) * sizeof(WCHAR)));
  if (out == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
  value.copy(out, value.size());
  out[value.size()] = 0;
  *text = out;
  return TRUE;
}

extern "C" BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
  if (text == nullptr || sid == nullptr) return fail(ERROR_INVALID_PARAMETER);
  *sid = nullptr;
  auto binary = zph::platform::sid_from_text(text);
  if (!binary) return fail(ERROR_INVALID_SID);
  void* out = LocalAlloc(LMEM_FIXED, binary->size());
  if (out == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(out, binary->data(), binary->size());
  *sid = out;
  return TRUE;
}

namespace {

SID_NAME_USE use_of(const zph::platform::Account& account) {
  if (account.domain == u"BUILTIN") return SidTypeAlias;
  if (account.domain == u"NT AUTHORITY") return SidTypeWellKnownGroup;
  return SidTypeUser;
}

// Fills the domain buffer and the SID (or name) buffer by the size-first convention.
BOOL answer_account(const zph::platform::Account& account, const std::u16string& name, WCHAR* nameBuffer,
                    DWORD* nameSize, const std::vector<BYTE>* sid, PSID sidBuffer, DWORD* sidSize, LPWSTR domain,
                    LPDWORD domainSize, PSID_NAME_USE use) {
  if (domainSize == nullptr || (nameSize == nullptr && sidSize == nullptr)) return fail(ERROR_INVALID_PARAMETER);
  bool fits = true;
  if (sid != nullptr) {
    if (sidBuffer == nullptr || *sidSize < sid->size()) fits = false;
    *sidSize = static_cast<DWORD>(sid->size());
  } else if (nameBuffer == nullptr || *nameSize < name.size() + 1) {
    *nameSize = static_cast<DWORD>(name.size() + 1);
    fits = false;
  }
  DWORD domain_needed = static_cast<DWORD>(account.domain.size() + 1);
  if (domain == nullptr || *domainSize < domain_needed) {
    *domainSize = domain_needed;
    fits = false;
  }
  if (!fits) return fail(ERROR_INSUFFICIENT_BUFFER);
  if (sid != nullptr) std::memcpy(sidBuffer, sid->data(), sid->size());
  else zph::platform::detail::answer_text_inout(name, nameBuffer, nameSize);
  zph::platform::detail::answer_text_inout(account.domain, domain, domainSize);
  if (use != nullptr) *use = use_of(account);
  return TRUE;
}

}  // namespace

extern "C" BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize,
                                   LPWSTR domain, LPDWORD domainSize, PSID_NAME_USE use) {
  if (accountName == nullptr || sidSize == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (!local_system_name(systemName)) return fail(ERROR_NONE_MAPPED);
  auto account = zph::platform::find_account_by_name(accountName);
  if (!account) return fail(ERROR_NONE_MAPPED);
  auto binary = zph::platform::sid_from_text(account->sid);
  if (!binary) return fail(ERROR_NONE_MAPPED);
  return answer_account(*account, u"", nullptr, nullptr, &*binary, sid, sidSize, domain, domainSize, use);
}

extern "C" BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameSize, LPWSTR domain,
                                  LPDWORD domainSize, PSID_NAME_USE use) {
  if (!IsValidSid(sid)) return fail(ERROR_INVALID_SID);
  if (nameSize == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (!local_system_name(systemName)) return fail(ERROR_NONE_MAPPED);
  auto account = zph::platform::find_account_by_sid(zph::platform::sid_to_text(sid));
  if (!account) return fail(ERROR_NONE_MAPPED);
  return answer_account(*account, account->user, name, nameSize, nullptr, nullptr, nullptr, domain, domainSize, use);
}

extern "C" BOOL GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR name, ULONG* size) {
  if (size == nullptr) return fail(ERROR_INVALID_PARAMETER);
  Identity self = zph::platform::process_identity();
  std::u16string text;
  if (format == NameSamCompatible) text = self.domain + u"\\" + self.user;
  else if (format == NameDisplay) text = self.user;
  else return fail(ERROR_NONE_MAPPED);
  DWORD inout = *size;
  bool fits = zph::platform::detail::answer_text_inout(text, name, &inout);
  *size = inout;
  return fits ? TRUE : fail(ERROR_MORE_DATA);
}

extern "C" BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size) {
  if (size == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::u16string text;
  std::u16string host = zph::platform::computer_dns_host_name();
  std::u16string domain = zph::platform::computer_dns_domain();
  switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS: text = zph::platform::computer_netbios_name(); break;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname: text = host; break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain: text = domain; break;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified: text = domain.empty() ? host : host + u"." + domain; break;
    default: return fail(ERROR_INVALID_PARAMETER);
  }
  return zph::platform::detail::answer_text_inout(text, buffer, size) ? TRUE : fail(ERROR_MORE_DATA);
}
